#include "lib/codec/base64.h"

#include <array>
#include <cstdint>

namespace codec {
namespace {

constexpr uint8_t kInvalid = 0xFF;
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<uint8_t, 256> MakeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return t;
}

constexpr std::array<uint8_t, 256> kTable = MakeTable();

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

base::Error Illegal(size_t offset) {
  return base::Error("illegal base64 data at input byte " + std::to_string(offset));
}

}  // namespace

base::Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  const size_t n = text.size();
  size_t pos = 0;

  // One group of four letters per turn. `got` counts the letters of the
  // current group; line breaks between them are skipped.
  while (true) {
    uint8_t vals[4] = {0, 0, 0, 0};
    size_t got = 0;
    bool padded = false;
    while (got < 4) {
      if (pos == n) {
        if (got == 0) return out;  // the text ended on a group boundary
        // Inside a group: the offset is the end less the letters already
        // read, so with line breaks in the group it can point at one of them.
        return Illegal(n - got);
      }
      const char c = text[pos++];
      const uint8_t v = kTable[static_cast<uint8_t>(c)];
      if (v != kInvalid) {
        vals[got++] = v;
        continue;
      }
      if (IsLineBreak(c)) continue;
      if (c != '=') return Illegal(pos - 1);
      // A pad character: only the third or fourth place of a group.
      if (got < 2) return Illegal(pos - 1);
      if (got == 2) {
        // Two are due: the next character other than a line break must be "=".
        while (pos < n && IsLineBreak(text[pos])) ++pos;
        if (pos == n) return Illegal(n);
        if (text[pos] != '=') return Illegal(pos - 1);
        ++pos;
      }
      // Only line breaks may follow a padded group.
      while (pos < n && IsLineBreak(text[pos])) ++pos;
      if (pos < n) return Illegal(pos);
      padded = true;
      break;
    }

    out.push_back(static_cast<char>((vals[0] << 2) | (vals[1] >> 4)));
    if (got >= 3) out.push_back(static_cast<char>(((vals[1] & 0x0F) << 4) | (vals[2] >> 2)));
    if (got == 4) out.push_back(static_cast<char>(((vals[2] & 0x03) << 6) | vals[3]));
    if (padded) return out;
  }
}

std::string EncodeBase64(std::string_view bytes) {
  const auto byte = [&bytes](size_t i) { return uint32_t{static_cast<uint8_t>(bytes[i])}; };
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t left = bytes.size() - i;
    uint32_t n = byte(i) << 16;
    if (left > 1) n |= byte(i + 1) << 8;
    if (left > 2) n |= byte(i + 2);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(left > 1 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back(left > 2 ? kAlphabet[n & 63] : '=');
  }
  return out;
}

}  // namespace codec
