// Builds the tree from text that has already passed the syntax check, so the
// builder can trust the grammar and only has to decode. It keeps its own
// stack instead of recursing, so deep nesting costs heap, not thread stack.
#include <vector>

#include "lib/json/json.h"
#include "lib/json/scan.h"
#include "lib/json/syntax.h"

namespace json {
namespace {

using internal::SkipSpace;

class Builder {
 public:
  Builder(std::string_view text, size_t budget) : s_(text), left_(budget) {}

  // The tree, or nothing once it would cost more than the budget.
  bool Build(Value& root) {
    std::vector<Value*> open;  // containers not yet closed, innermost last
    for (;;) {
      pos_ = SkipSpace(s_, pos_);
      Value* target;
      if (open.empty()) {
        target = &root;
      } else {
        Value* top = open.back();
        // A container closes either right after its opening or after an element.
        const char c = s_[pos_];
        if (c == ']' || c == '}') {
          ++pos_;
          open.pop_back();
          if (open.empty()) return true;
          continue;
        }
        if (c == ',') pos_ = SkipSpace(s_, pos_ + 1);
        if (top->kind == Kind::Object) {
          if (!Charge(sizeof(std::pair<std::string, Value>) + internal::DecodedSize(s_, pos_))) return false;
          std::string key;
          pos_ = internal::ReadString(s_, pos_, key);
          pos_ = SkipSpace(s_, pos_) + 1;  // ':'
          pos_ = SkipSpace(s_, pos_);
          top->members.emplace_back(std::move(key), Value{});
          target = &top->members.back().second;
        } else {
          if (!Charge(sizeof(Value))) return false;
          top->items.emplace_back();
          target = &top->items.back();
        }
      }
      if (!ReadInto(*target)) return false;
      if (target->kind == Kind::Object || target->kind == Kind::Array) {
        open.push_back(target);
      } else if (open.empty()) {
        return true;
      }
    }
  }

 private:
  bool Charge(size_t bytes) {
    if (bytes > left_) return false;
    left_ -= bytes;
    return true;
  }

  // Reads a scalar, or just the opening of a container.
  bool ReadInto(Value& v) {
    switch (s_[pos_]) {
      case '{': v.kind = Kind::Object; ++pos_; return true;
      case '[': v.kind = Kind::Array; ++pos_; return true;
      case '"':
        v.kind = Kind::String;
        if (!Charge(internal::DecodedSize(s_, pos_))) return false;
        pos_ = internal::ReadString(s_, pos_, v.text);
        return true;
      case 't': v.kind = Kind::Bool; v.boolean = true; pos_ += 4; return true;
      case 'f': v.kind = Kind::Bool; pos_ += 5; return true;
      case 'n': v.kind = Kind::Null; pos_ += 4; return true;
      default: break;
    }
    const size_t end = internal::SkipValue(s_, pos_);
    if (!Charge(end - pos_)) return false;
    v.kind = Kind::Number;
    v.text.assign(s_.substr(pos_, end - pos_));
    pos_ = end;
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  size_t left_;
};

}  // namespace

base::Result<Value> Parse(std::string_view text, size_t budget) {
  if (auto err = internal::CheckSyntax(text)) return err;
  // The root's own size counts too, so a budget of 0 reads nothing.
  if (budget < sizeof(Value)) return internal::BudgetError(budget);
  Value root;
  if (!Builder(text, budget - sizeof(Value)).Build(root)) return internal::BudgetError(budget);
  return root;
}

}  // namespace json
