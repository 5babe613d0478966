// The mixed-case checksum text of an Ethereum address (EIP-55).
#pragma once

#include <string>
#include <string_view>

namespace crypto {

// "0x" and the 40 hexadecimal digits of the 20 bytes of `address`, a letter
// upper-cased where the matching nibble of the Keccak-256 of the lower-case
// digits is 8 or more. `address` must hold exactly 20 bytes; other lengths
// are written the same way, as a caller's mistake the output makes visible.
std::string ChecksumAddress(std::string_view address);

}  // namespace crypto
