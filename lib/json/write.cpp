// Writing JSON text. Strings are escaped so that the output is safe to embed
// in HTML and in JavaScript source, and never carries invalid UTF-8.
#include "lib/json/json.h"
#include "lib/base/strings.h"
#include "lib/json/utf8.h"

namespace json {
namespace {

bool NeedsEscape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;  // first byte not yet copied
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!NeedsEscape(c)) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          base::AppendHex(out, c, 2);
      }
      start = ++i;
      continue;
    }
    const auto rune = internal::DecodeRune(s.substr(i));
    const bool invalid = rune.value == internal::kReplacement && rune.width == 1;
    if (!invalid && rune.value != 0x2028 && rune.value != 0x2029) {
      i += rune.width;
      continue;
    }
    out.append(s.substr(start, i - start));
    if (invalid) {
      out += "\\ufffd";
    } else {
      out += rune.value == 0x2028 ? "\\u2028" : "\\u2029";
    }
    i += rune.width;
    start = i;
  }
  out.append(s.substr(start));
  out += '"';
}

void Writer::NewLine() {
  out_ += '\n';
  out_.append(static_cast<size_t>(indent_) * static_cast<size_t>(depth_), ' ');
}

// Separates a value from what came before it: nothing after a key, otherwise
// a comma after an earlier element and, in indented form, a fresh line.
void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (indent_ > 0) NewLine();
}

void Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  ++depth_;
  has_items_.push_back(false);
}

void Writer::EndObject() {
  --depth_;
  const bool items = has_items_.back();
  has_items_.pop_back();
  if (items && indent_ > 0) NewLine();
  out_ += '}';
}

void Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  ++depth_;
  has_items_.push_back(false);
}

void Writer::EndArray() {
  --depth_;
  const bool items = has_items_.back();
  has_items_.pop_back();
  if (items && indent_ > 0) NewLine();
  out_ += ']';
}

void Writer::Key(std::string_view key) {
  BeforeValue();
  AppendQuoted(out_, key);
  out_ += indent_ > 0 ? ": " : ":";
  after_key_ = true;
}

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s);
}

void Writer::Number(std::string_view literal) {
  BeforeValue();
  out_ += literal;
}

void Writer::Int(int64_t n) {
  BeforeValue();
  out_ += std::to_string(n);
}

void Writer::Uint(uint64_t n) {
  BeforeValue();
  out_ += std::to_string(n);
}

void Writer::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

}  // namespace json
