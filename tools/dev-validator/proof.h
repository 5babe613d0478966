// The claim proof the dev validator grants: a complete `mint` call of the
// claim contract, signed by the minter key, packed for transport as the node
// expects it (hexadecimal text, zlib, Base64).
//
// Signing scheme (what a claim contract would check on chain):
//   digest = Keccak-256( to (20 bytes) || amount (32 bytes, big-endian)
//                        || id (4 bytes, big-endian) || version (1 byte) )
//   sig    = r (32 bytes) || s (32 bytes) || v (1 byte), v = 27 + recovery id
// The digest is signed as is, without the "\x19Ethereum Signed Message" prefix.
#pragma once

#include <array>
#include <boost/multiprecision/cpp_int.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/crypto/keccak.h"

namespace devval {

using Uint256 = boost::multiprecision::uint256_t;
using Address = std::array<uint8_t, 20>;

inline constexpr uint8_t kSigVersion = 1;
inline constexpr std::string_view kMintSignature = "mint(address,uint256,uint32,uint8,bytes)";

struct MintArgs {
  Address to{};
  Uint256 amount = 0;
  uint32_t id = 0;
  uint8_t version = kSigVersion;
  std::string sig;  // bytes
};

// The first 4 bytes of the Keccak-256 of kMintSignature.
std::array<uint8_t, 4> MintSelector();

// The digest the minter signs for a claim.
crypto::Hash256 ClaimDigest(const Address& to, const Uint256& amount, uint32_t id, uint8_t version);

// The call bytes: selector, five head words, then sig's length and its bytes
// padded with zeros to a whole word.
std::string EncodeMint(const MintArgs& args);

// Call bytes -> lower-case hexadecimal -> zlib stream -> Base64 (standard
// alphabet, "=" padding, no line breaks).
std::string PackProof(std::string_view call);

// "0x" and 40 hex digits (either case) to 20 bytes.
base::Result<Address> ParseAddress(std::string_view text);

// 32 big-endian bytes of a 256-bit unsigned integer.
std::array<uint8_t, 32> Word(const Uint256& value);

}  // namespace devval
