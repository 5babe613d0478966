/*
 * Converts between UTF-8 bytes and code points, and shortens text without splitting a character.
 * CutUTF8 steps through the text with DecodeRune, and Abbreviate builds on CutUTF8.
 */
#include "lib/base/utf8.h"

namespace base {

std::size_t DecodeRune(std::string_view s, char32_t& out) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only start overlong forms, so
  // none of them may lead.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  // Keeps the lead byte's payload bits; each later byte adds six. E2 82 AC goes from 0x2 to 0x82
  // to 0x20AC.
  char32_t r = b0 & (len == 2 ? 0x1Fu : len == 3 ? 0x0Fu : 0x07u);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
    r = (r << 6) | (b & 0x3Fu);
  }
  out = r;
  return len;
}

void AppendRune(std::string& out, char32_t r) {
  // Must come before the length is chosen, as the replacement needs three bytes whatever `r` was.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementRune;
  const auto put = [&out](char32_t byte) { out.push_back(static_cast<char>(byte)); };
  if (r < 0x80) {
    put(r);
  } else if (r < 0x800) {
    put(0xC0 | (r >> 6));
    put(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    put(0xE0 | (r >> 12));
    put(0x80 | ((r >> 6) & 0x3F));
    put(0x80 | (r & 0x3F));
  } else {
    put(0xF0 | (r >> 18));
    put(0x80 | ((r >> 12) & 0x3F));
    put(0x80 | ((r >> 6) & 0x3F));
    put(0x80 | (r & 0x3F));
  }
}

std::string_view CutUTF8(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t end = 0;
  while (end < s.size()) {
    char32_t r;
    std::size_t n = DecodeRune(s.substr(end), r);
    if (n == 0) n = 1;
    // With "a" and a three-byte character and a limit of 3, `end` is 1 and 1 + 3 is too much, so
    // only "a" stays.
    if (end + n > max_bytes) break;
    end += n;
  }
  return s.substr(0, end);
}

std::string Abbreviate(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  constexpr std::string_view kEllipsis = "...";
  // There is no room for the dots here, so the text is cut without them.
  if (max_bytes < kEllipsis.size()) return std::string(CutUTF8(s, max_bytes));
  std::string out(CutUTF8(s, max_bytes - kEllipsis.size()));
  out += kEllipsis;
  return out;
}

}  // namespace base
