// Building claim proofs from their parts, for tests, fuzz targets and
// benchmarks: the mint call's bytes, the hexadecimal text, zlib and Base64.
#pragma once

#include <zlib.h>

#include <boost/multiprecision/cpp_int.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/codec/base64.h"
#include "lib/codec/zlib_writer.h"

namespace testing_support {

// Base64 in the standard alphabet with "=" padding (the library's encoder,
// under the short name the proof tables use).
inline std::string Base64(std::string_view bytes) { return codec::EncodeBase64(bytes); }

// A zlib stream of `data` at a zlib compression level.
inline std::string Zlib(std::string_view data, int level = Z_DEFAULT_COMPRESSION) {
  return codec::CompressZlib(data, level);
}

// A proof text: `hex_text` in a zlib stream, in Base64.
std::string Proof(std::string_view hex_text, int level = Z_DEFAULT_COMPRESSION);

// The first four bytes of the Keccak-256 hash of a function signature.
std::string Selector(std::string_view signature);

// The selector of the claim contract's mint call.
const std::string& MintSelector();

// A 32-byte word: `n` big-endian.
std::string NumWord(uint64_t n);
// A 32-byte word: `tail` right-aligned over `fill` bytes.
std::string PadWord(std::string_view tail, char fill = '\0');

// 65 bytes of varied values, the length of a real signature.
std::string Sig65();

// The 20 bytes of EIP-55's own example address, and its checksum text
// (constants, so that other files' static data may use them).
inline constexpr std::string_view kAddress{
    "\x5a\xae\xb6\x05\x3f\x3e\x94\xc9\xb9\xa0\x9f\x33\x66\x94\x35\xe7\xef\x1b\xea\xed", 20};
inline constexpr std::string_view kAddressText = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";

// A mint call, word by word, so that a test can spoil one part: typical
// values and a 65-byte signature by default.
struct MintCall {
  std::string selector = MintSelector();
  std::string to = PadWord(kAddress);
  std::string amount = NumWord(1000000000000000000ULL);
  std::string id = NumWord(7);
  std::string version = NumWord(1);
  std::string offset = NumWord(160);
  std::string tail = NumWord(65) + Sig65() + std::string(31, '\0');

  std::string Bytes() const { return selector + to + amount + id + version + offset + tail; }
};

// The proof of a typical mint call that pays `amount` to `to_text` ("0x" and
// 40 hexadecimal digits) under claim id `id`.
std::string MintProof(std::string_view to_text, const boost::multiprecision::uint256_t& amount, uint32_t id);

}  // namespace testing_support
