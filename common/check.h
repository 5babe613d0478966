// The claim proof, decoded: the `mint` call of the claim contract that a
// validator's answer carries as Base64 of a zlib stream of hexadecimal text.
#pragma once

#include <boost/multiprecision/cpp_int.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace common {

// The claim contract's ABI description, built into the program.
extern const std::string_view claimContractABI;

// The largest inflated proof text accepted. A real proof is under 1 KiB; the
// bound keeps a hostile validator from making every status request inflate
// a zip bomb.
inline constexpr size_t kMaxInflatedProof = size_t{1} << 20;

struct Check {
  uint8_t SigVersion = 0;  // `version` of mint
  uint32_t Id = 0;         // `id` of mint
  // `amount` of mint; absent until a decode succeeds, so a decoded 0 shows.
  std::optional<boost::multiprecision::uint256_t> Amount;
  std::string To;      // `to` of mint, "0x" and 40 digits in EIP-55 mixed case
  std::string Sig;     // `sig` of mint (bytes)
  std::string Packed;  // the whole call (bytes): 4-byte selector, then the arguments

  // Decodes a proof text into this record. On success every field is set.
  // A failure in the Base64 or zlib layers leaves the record as it was; a
  // failure after the hexadecimal step leaves only Packed set.
  base::Error DecodeFromString(std::string_view proof);
};

}  // namespace common
