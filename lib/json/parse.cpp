// Builds the tree from text that has already passed the syntax check, so the
// builder can trust the grammar and only has to decode. It keeps its own
// stack instead of recursing, so deep nesting costs heap, not thread stack.
#include <vector>

#include "lib/json/json.h"
#include "lib/json/syntax.h"
#include "lib/json/utf8.h"

namespace json {
namespace {

using internal::AppendRune;
using internal::DecodeRune;
using internal::kReplacement;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

class Builder {
 public:
  explicit Builder(std::string_view text) : s_(text) {}

  Value Build() {
    Value root;
    std::vector<Value*> open;  // containers not yet closed, innermost last
    std::string key;
    for (;;) {
      SkipSpace();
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
          if (open.empty()) return root;
          continue;
        }
        if (c == ',') {
          ++pos_;
          SkipSpace();
        }
        if (top->kind == Kind::Object) {
          key = ReadString();
          SkipSpace();
          ++pos_;  // ':'
          SkipSpace();
          top->members.emplace_back(std::move(key), Value{});
          target = &top->members.back().second;
        } else {
          top->items.emplace_back();
          target = &top->items.back();
        }
      }
      ReadInto(*target);
      if (target->kind == Kind::Object || target->kind == Kind::Array) {
        open.push_back(target);
      } else if (open.empty()) {
        return root;
      }
    }
  }

 private:
  void SkipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) {
      ++pos_;
    }
  }

  // Reads a scalar, or just the opening of a container.
  void ReadInto(Value& v) {
    const char c = s_[pos_];
    switch (c) {
      case '{': v.kind = Kind::Object; ++pos_; return;
      case '[': v.kind = Kind::Array; ++pos_; return;
      case '"': v.kind = Kind::String; v.text = ReadString(); return;
      case 't': v.kind = Kind::Bool; v.boolean = true; pos_ += 4; return;
      case 'f': v.kind = Kind::Bool; pos_ += 5; return;
      case 'n': v.kind = Kind::Null; pos_ += 4; return;
      default: break;
    }
    const size_t start = pos_;
    while (pos_ < s_.size()) {
      const char d = s_[pos_];
      if ((d >= '0' && d <= '9') || d == '-' || d == '+' || d == '.' || d == 'e' || d == 'E') {
        ++pos_;
      } else {
        break;
      }
    }
    v.kind = Kind::Number;
    v.text.assign(s_.substr(start, pos_ - start));
  }

  // The four hex digits after "\u" at `at`, or -1 when no escape stands there.
  int EscapeAt(size_t at) const {
    if (at + 6 > s_.size() || s_[at] != '\\' || s_[at + 1] != 'u') return -1;
    int r = 0;
    for (size_t i = at + 2; i < at + 6; ++i) {
      const char c = s_[i];
      const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex) return -1;
      r = r * 16 + HexValue(c);
    }
    return r;
  }

  std::string ReadString() {
    ++pos_;  // opening quote
    std::string out;
    for (;;) {
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c != '\\') {
        if (static_cast<unsigned char>(c) < 0x80) {
          out += c;
          ++pos_;
          continue;
        }
        const auto rune = DecodeRune(s_.substr(pos_));
        if (rune.value == kReplacement && rune.width == 1) {
          AppendRune(out, kReplacement);
        } else {
          out.append(s_.substr(pos_, rune.width));
        }
        pos_ += rune.width;
        continue;
      }
      const char e = s_[pos_ + 1];
      pos_ += 2;
      switch (e) {
        case 'b': out += '\b'; continue;
        case 'f': out += '\f'; continue;
        case 'n': out += '\n'; continue;
        case 'r': out += '\r'; continue;
        case 't': out += '\t'; continue;
        case 'u': break;
        default: out += e; continue;  // '"', '\\', '/'
      }
      char32_t r = static_cast<char32_t>(EscapeAt(pos_ - 2));
      pos_ += 4;
      if (r >= 0xD800 && r <= 0xDFFF) {
        // A high surrogate joins with an escaped low one right after it;
        // anything else leaves a replacement character and the next escape
        // is read on its own.
        const int next = EscapeAt(pos_);
        if (r < 0xDC00 && next >= 0xDC00 && next <= 0xDFFF) {
          r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(next) - 0xDC00);
          pos_ += 6;
        } else {
          r = kReplacement;
        }
      }
      AppendRune(out, r);
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

base::Result<Value> Parse(std::string_view text) {
  if (auto err = internal::CheckSyntax(text)) return err;
  return Builder(text).Build();
}

}  // namespace json
