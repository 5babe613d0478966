// Freeing a parsed tree. The implicit destructor would recurse once per level
// of nesting (several frames each), so a document at the nesting bound could
// need megabytes of stack; this one walks the tree with a heap work list.
#include <utility>
#include <vector>

#include "lib/json/json.h"

namespace json {
namespace {

bool HasChildren(const Value& v) { return !v.items.empty() || !v.members.empty(); }

// Moves the children that have children of their own to `pending` and frees
// the rest in place: their destructors find nothing below them.
void Detach(Value& v, std::vector<Value>& pending) {
  for (Value& item : v.items) {
    if (HasChildren(item)) pending.push_back(std::move(item));
  }
  for (auto& member : v.members) {
    if (HasChildren(member.second)) pending.push_back(std::move(member.second));
  }
  v.items.clear();
  v.members.clear();
}

}  // namespace

Value::~Value() {
  if (!HasChildren(*this)) return;
  std::vector<Value> pending;
  Detach(*this, pending);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    Detach(v, pending);
  }
}

}  // namespace json
