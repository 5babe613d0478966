// Keccak-256 as Ethereum uses it: the original Keccak submission's padding
// (first pad byte 0x01), not the 0x06 of the later SHA3-256 standard.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace crypto {

using Hash256 = std::array<uint8_t, 32>;

Hash256 Keccak256(std::string_view data);
// SHA3-256 of the standard (FIPS 202), the same sponge with pad byte 0x06:
// the digest that Python's hashlib and the sqlite3 tool's sha3() compute.
Hash256 Sha3_256(std::string_view data);

namespace detail {
// The sponge with a chosen first pad byte: 0x01 gives Keccak-256, 0x06 gives
// SHA3-256, which lets tests check block handling against SHA3 vectors.
Hash256 Sponge256(std::string_view data, uint8_t pad);
}  // namespace detail

}  // namespace crypto
