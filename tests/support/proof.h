// Claim proofs for tests and benchmarks: a `mint` call's bytes as
// hexadecimal text, zlib-compressed, in Base64, the way a validator sends it.
#pragma once

#include <zlib.h>

#include <boost/multiprecision/cpp_int.hpp>
#include <cstdint>
#include <string>

namespace testsupport {

inline std::string Word(const boost::multiprecision::uint256_t& v) {
  std::string w(32, '\0');
  boost::multiprecision::uint256_t x = v;
  for (int i = 31; i >= 0; --i) {
    w[static_cast<std::size_t>(i)] = static_cast<char>(static_cast<unsigned>(x & 0xff));
    x >>= 8;
  }
  return w;
}

// `to_hex`: "0x" and 40 hexadecimal digits.
inline std::string MintCall(const std::string& to_hex, const boost::multiprecision::uint256_t& amount, uint32_t id) {
  boost::multiprecision::uint256_t to(to_hex);
  std::string sig(65, '\x11');
  return std::string("\xb2\xf8\xc6\x25", 4) + Word(to) + Word(amount) + Word(id) + Word(1) + Word(5 * 32) +
         Word(sig.size()) + sig + std::string(31, '\0');
}

inline std::string Proof(const std::string& to_hex, const boost::multiprecision::uint256_t& amount, uint32_t id) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : MintCall(to_hex, amount, id)) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  uLongf len = compressBound(static_cast<uLong>(hex.size()));
  std::string z(len, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(hex.data()),
            static_cast<uLong>(hex.size()), 6);
  z.resize(len);
  static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < z.size(); i += 3) {
    uint32_t n = (uint32_t(uint8_t(z[i])) << 16) | (uint32_t(uint8_t(z[i + 1])) << 8) | uint8_t(z[i + 2]);
    out += {b64[n >> 18], b64[(n >> 12) & 63], b64[(n >> 6) & 63], b64[n & 63]};
  }
  if (z.size() - i == 1) {
    uint32_t n = uint32_t(uint8_t(z[i])) << 16;
    out += {b64[n >> 18], b64[(n >> 12) & 63], '=', '='};
  } else if (z.size() - i == 2) {
    uint32_t n = (uint32_t(uint8_t(z[i])) << 16) | (uint32_t(uint8_t(z[i + 1])) << 8);
    out += {b64[n >> 18], b64[(n >> 12) & 63], b64[(n >> 6) & 63], '='};
  }
  return out;
}

}  // namespace testsupport
