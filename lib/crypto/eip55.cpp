/*
 * Writes bytes as hexadecimal text whose letter case comes from a hash of that same text.
 */
#include "lib/crypto/eip55.h"

#include "lib/base/strings.h"
#include "lib/crypto/keccak.h"

namespace crypto {

std::string ChecksumAddress(std::string_view address) {
  const std::string lower = base::HexLower(address);
  const Hash256 hash = Keccak256(lower);
  std::string out = "0x";
  out.reserve(2 + lower.size());
  for (size_t k = 0; k < lower.size(); ++k) {
    char c = lower[k];
    // The hash has 64 nibbles; texts longer than that keep their case.
    if (k < 64 && c >= 'a' && c <= 'f') {
      const uint8_t byte = hash[k / 2];
      // Even digits take the high nibble of their hash byte, odd ones the low: k = 5 reads hash[2]
      // & 0x0F.
      const uint8_t nibble = (k % 2 == 0) ? (byte >> 4) : (byte & 0x0F);
      if (nibble >= 8) c = static_cast<char>(c - 'a' + 'A');
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace crypto
