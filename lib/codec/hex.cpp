/*
 * Builds each byte from two digit values, the first as the high nibble, so "4a7" gives the single
 * byte 0x4A.
 */
#include "lib/codec/hex.h"

#include "lib/base/strings.h"

namespace codec {

std::string DecodeHexPrefix(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = base::HexDigitValue(text[i]);
    const int lo = base::HexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

}  // namespace codec
