// Double-quoted string literals, unquoted the way users of Go-style tools
// expect (the quoting rules of the option parser's values).
#include <cstdint>

#include "lib/base/strings.h"
#include "lib/base/utf8.h"
#include "lib/flags/flags.h"

namespace flags {

namespace {

const base::Error kSyntax("invalid syntax");

// Reads the escape whose backslash is at s[i] into out; returns the index
// after it, or 0 when it is malformed.
size_t Escape(std::string_view s, size_t i, std::string& out) {
  if (i + 1 >= s.size()) return 0;
  const char c = s[i + 1];
  switch (c) {
    case 'a': out.push_back('\a'); return i + 2;
    case 'b': out.push_back('\b'); return i + 2;
    case 'f': out.push_back('\f'); return i + 2;
    case 'n': out.push_back('\n'); return i + 2;
    case 'r': out.push_back('\r'); return i + 2;
    case 't': out.push_back('\t'); return i + 2;
    case 'v': out.push_back('\v'); return i + 2;
    case '\\': out.push_back('\\'); return i + 2;
    case '"': out.push_back('"'); return i + 2;
    case 'x':
    case 'u':
    case 'U': {
      const size_t digits = c == 'x' ? 2 : c == 'u' ? 4 : 8;
      if (i + 2 + digits > s.size()) return 0;
      uint32_t v = 0;
      for (size_t k = 0; k < digits; ++k) {
        const int d = base::HexDigitValue(s[i + 2 + k]);
        if (d < 0) return 0;
        v = v << 4 | static_cast<uint32_t>(d);
      }
      if (c == 'x') {
        out.push_back(static_cast<char>(v));  // a raw byte, not a code point
      } else {
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
        base::AppendRune(out, v);
      }
      return i + 2 + digits;
    }
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
      if (i + 4 > s.size()) return 0;
      uint32_t v = 0;
      for (size_t k = 1; k <= 3; ++k) {
        const char d = s[i + k];
        if (d < '0' || d > '7') return 0;
        v = v * 8 + static_cast<uint32_t>(d - '0');
      }
      if (v > 255) return 0;
      out.push_back(static_cast<char>(v));
      return i + 4;
    }
    default:  // \' among them: it belongs to single-quoted literals only
      return 0;
  }
}

}  // namespace

base::Result<std::string> Unquote(std::string_view s) {
  if (s.size() < 2 || s.front() != '"') return kSyntax;
  std::string out;
  size_t i = 1;
  while (i < s.size() && s[i] != '"') {
    const char c = s[i];
    if (c == '\n') return kSyntax;
    if (c == '\\') {
      i = Escape(s, i, out);
      if (i == 0) return kSyntax;
      continue;
    }
    char32_t r = 0;
    const size_t len = base::DecodeRune(s.substr(i), r);
    if (len == 0) {
      base::AppendRune(out, base::kReplacementRune);
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  // The closing quote must be the last character.
  if (i + 1 != s.size()) return kSyntax;
  return out;
}

}  // namespace flags
