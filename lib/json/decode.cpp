// Decoding parsed values into records. A mismatch never stops the walk: the
// rest of the members still land, and only the first mismatch is reported.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <utility>

#include "lib/json/json.h"
#include "lib/json/scan.h"
#include "lib/json/syntax.h"
#include "lib/json/utf8.h"

namespace json {
namespace {

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

// Upper-cases ASCII letters and maps the two non-ASCII letters whose case
// partners are ASCII ("ſ" to "S", the Kelvin sign to "K"), so that a key
// compared this way matches a field name in any letter case.
std::string FoldKey(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      ++i;
      continue;
    }
    const auto rune = internal::DecodeRune(s.substr(i));
    if (rune.value == 0x017F) {
      out += 'S';
    } else if (rune.value == 0x212A) {
      out += 'K';
    } else {
      internal::AppendRune(out, rune.value);
    }
    i += rune.width;
  }
  return out;
}

// An integer literal (no fraction, no exponent) that fits [min, max].
template <typename T>
bool ParseInteger(const std::string& text, T& out) {
  if (text.find_first_of(".eE") != std::string::npos) return false;
  // strtoll and strtoull set errno on overflow but do not clear it on success, so a stale value
  // would reject a good number.
  errno = 0;
  char* end = nullptr;
  if constexpr (std::numeric_limits<T>::is_signed) {
    const long long n = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(n);
  } else {
    // strtoull accepts a minus sign and wraps the result, so "-1" has to be turned away before the
    // call.
    if (text.empty() || text[0] == '-') return false;
    const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    if (n > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(n);
  }
  return true;
}

// Null and every mismatch leave `out` as it was, so a default set by the caller survives.
template <typename T>
void DecodeInteger(Decoder& d, const Value& v, T& out, std::string_view type_name) {
  if (v.kind == Kind::Null) return;
  if (v.kind != Kind::Number) {
    d.Mismatch(KindName(v.kind), type_name);
    return;
  }
  if (!ParseInteger(v.text, out)) d.Mismatch("number " + v.text, type_name);
}

// The field a key names: the one whose name equals it, else the first whose
// name folds to the same text.
const Field* Match(std::string_view key, std::initializer_list<Field> fields, const std::vector<std::string>& folded) {
  // Exact names are tried across all fields first: with fields "id" and "ID", the key "ID" picks
  // the second, though the first folds to the same text.
  for (const Field& f : fields) {
    if (f.key == key) return &f;
  }
  const std::string k = FoldKey(key);
  size_t i = 0;
  for (const Field& f : fields) {
    if (folded[i++] == k) return &f;
  }
  return nullptr;
}

}  // namespace

void Decoder::Object(const Value& v, std::string_view record, std::string_view type_name,
                     std::initializer_list<Field> fields) {
  if (spent_ || v.kind == Kind::Null) return;
  if (v.kind != Kind::Object) {
    Mismatch(KindName(v.kind), type_name);
    return;
  }
  std::vector<std::string> folded;
  folded.reserve(fields.size());
  for (const Field& f : fields) folded.push_back(FoldKey(f.key));
  // A value made by Shallow carries its source text and no members, so it is walked in place; a
  // value without source text is read from its members. Either way a repeated key is decoded
  // again, in order, over the earlier result.
  if (!v.source_.empty()) {
    ObjectFromText(v, record, fields, folded);
    return;
  }
  for (const auto& [key, value] : v.members) {
    if (const Field* match = Match(key, fields, folded)) Member(*match, value, record);
  }
}

// Walks the object's text without building a tree, holding one member's value at a time. The
// indexing has no bounds checks: it relies on the text having passed CheckSyntax, as Unmarshal
// makes sure.
void Decoder::ObjectFromText(const Value& v, std::string_view record, std::initializer_list<Field> fields,
                             const std::vector<std::string>& folded) {
  // A key that decodes longer than this cannot fold to any field's name: a
  // rune takes at most four bytes, and folding maps rune to rune.
  size_t cap = 0;
  // A longest field name of 2 bytes gives a cap of 8; a key cut at the cap is skipped without
  // matching.
  for (const Field& f : fields) cap = std::max(cap, 4 * f.key.size());
  const std::string_view s = v.source_;
  std::string key;
  size_t pos = 1;  // after '{'
  for (;;) {
    pos = internal::SkipSpace(s, pos);
    if (s[pos] == '}') return;
    if (s[pos] == ',') pos = internal::SkipSpace(s, pos + 1);
    key.clear();
    bool cut = false;
    pos = internal::ReadString(s, pos, key, cap, &cut);
    // The inner call stops at the colon, the added 1 steps over it, and the outer call lands on
    // the value's first byte.
    pos = internal::SkipSpace(s, internal::SkipSpace(s, pos) + 1);  // past ':'
    if (const Field* match = cut ? nullptr : Match(key, fields, folded)) {
      Value value = Shallow(s.substr(pos));
      // When the budget ran out, `value` is only a placeholder null, so it must not reach the
      // field.
      if (spent_) return;
      // Marks `value` as the one String may move from. The previous pointer is put back because
      // decoding a member can enter a nested object, which sets its own.
      Value* const outer = scratch_;
      scratch_ = &value;
      Member(*match, value, record);
      scratch_ = outer;
      if (spent_) return;
    }
    pos = internal::SkipValue(s, pos);
  }
}

// Keeps the record name and key path for Mismatch in step with the nesting. For "zip" of record
// Address under the key "address", the path is address.zip and the record is the inner one, so the
// message names Address.address.zip.
void Decoder::Member(const Field& f, const Value& v, std::string_view record) {
  const std::string_view outer = record_;
  record_ = record;
  path_.push_back(f.key);
  f.decode(*this, v);
  path_.pop_back();
  record_ = outer;
}

// Reads only the value at the start of `text`, which may run on past it. Objects and arrays keep a
// view and cost no budget here, so the text must outlive them; strings and numbers are charged,
// then copied.
Value Decoder::Shallow(std::string_view text) {
  Value v;
  switch (text[0]) {
    case '{': v.kind = Kind::Object; v.source_ = text; return v;
    case '[': v.kind = Kind::Array; v.source_ = text; return v;
    case 't': v.kind = Kind::Bool; v.boolean = true; return v;
    case 'f': v.kind = Kind::Bool; return v;
    case 'n': return v;
    case '"': {
      // Measuring the decoded size first lets the budget refuse a long string before memory is
      // reserved for it.
      const size_t size = internal::DecodedSize(text, 0);
      if (!Charge(size)) return v;
      v.text.reserve(size);
      internal::ReadString(text, 0, v.text);
      v.kind = Kind::String;
      return v;
    }
    default: {
      const size_t end = internal::SkipValue(text, 0);
      if (!Charge(end)) return v;
      v.text.assign(text.substr(0, end));
      v.kind = Kind::Number;
      return v;
    }
  }
}

// Running out is final: later charges fail, even small ones. With 10 bytes left, a charge of 10
// passes and the next of 1 fails. The budget error replaces a mismatch recorded earlier, unlike
// Mismatch, which keeps the first error.
bool Decoder::Charge(size_t bytes) {
  if (spent_) return false;
  if (bytes <= left_) {
    left_ -= bytes;
    return true;
  }
  spent_ = true;
  error_ = internal::BudgetError(budget_);
  return false;
}

void Decoder::String(const Value& v, std::string& out) {
  if (v.kind == Kind::Null) return;
  if (v.kind != Kind::String) {
    Mismatch(KindName(v.kind), "string");
    return;
  }
  // The address tells whether this is the temporary ObjectFromText has just built; its text can be
  // moved out, saving a second copy. Any other value belongs to someone else and is copied.
  if (&v == scratch_) {
    out = std::move(scratch_->text);
  } else {
    out = v.text;
  }
}

void Decoder::Bool(const Value& v, bool& out) {
  if (v.kind == Kind::Null) return;
  if (v.kind != Kind::Bool) {
    Mismatch(KindName(v.kind), "bool");
    return;
  }
  out = v.boolean;
}

void Decoder::Int32(const Value& v, int32_t& out) { DecodeInteger(*this, v, out, "int32"); }
void Decoder::Int64(const Value& v, int64_t& out) { DecodeInteger(*this, v, out, "int64"); }
void Decoder::Uint32(const Value& v, uint32_t& out) { DecodeInteger(*this, v, out, "uint32"); }

void Decoder::Mismatch(std::string_view found, std::string_view type_name) {
  if (error_) return;
  std::string text = "json: cannot unmarshal " + std::string(found);
  if (path_.empty()) {
    text += " into Go value of type ";
  } else {
    text += " into Go struct field ";
    text += record_;
    for (std::string_view part : path_) {
      text += '.';
      text += part;
    }
    text += " of type ";
  }
  text += type_name;
  error_ = base::Error(std::move(text));
}

base::Error Unmarshal(std::string_view text, const std::function<void(Decoder&, const Value&)>& decode,
                      size_t budget) {
  // The whole text is checked before `decode` runs, so a syntax error leaves the caller's record
  // untouched. A mismatch or a spent budget can leave it partly filled.
  if (auto err = internal::CheckSyntax(text)) return err;
  Decoder d(budget);
  const Value root = d.Shallow(text.substr(internal::SkipSpace(text, 0)));
  // The root itself may exceed the budget, when it is a long string or number; `decode` is then
  // not called.
  if (d.Err()) return d.Err();
  decode(d, root);
  return d.Err();
}

}  // namespace json
