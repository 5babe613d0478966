/*
 * Byte-wise text helpers that ignore the locale. TrimSpace and Split return views into their
 * input, which must outlive them; the others that return text build new strings.
 */
#include "lib/base/strings.h"

namespace base {

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes outside A to Z, those of multi-byte UTF-8 characters included, pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Gives one part more than there are separators, empty ones included: "a,,b" makes "a", "" and
// "b", and an empty text makes one empty part.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap for a suffix longer than `s`.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendHex(std::string& out, uint64_t v, int digits, bool upper) {
  const std::string_view table = upper ? kHexUpper : kHexLower;
  // For 0xAB and two digits the shifts are 4 and 0, giving "ab"; higher digits of `v` are dropped,
  // and missing ones come out as zeros.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(table[(v >> shift) & 15]);
}

std::string HexLower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) AppendHex(out, static_cast<unsigned char>(c), 2);
  return out;
}

}  // namespace base
