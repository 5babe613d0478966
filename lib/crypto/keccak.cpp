#include "lib/crypto/keccak.h"

#include <cstring>

namespace crypto {
namespace {

constexpr size_t kRate = 136;  // bytes: 1600-bit state less a 512-bit capacity

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rotation offsets and lane order of the combined rho and pi steps, walking
// the lanes along the pi permutation starting from lane 1.
constexpr int kRho[24] = {1, 3, 6, 10, 15, 21, 28, 36, 45, 55, 2, 14, 27, 41, 56, 8, 25, 43, 62, 18, 39, 61, 20, 44};
constexpr int kPi[24] = {10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4, 15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};

inline uint64_t Rotl(uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }

// Written out lane by lane: the loop form with "% 5" indices is several
// times slower, and the hash runs on every status request.
void KeccakF1600(uint64_t st[25]) {
  for (int round = 0; round < 24; ++round) {
    // theta
    const uint64_t c0 = st[0] ^ st[5] ^ st[10] ^ st[15] ^ st[20];
    const uint64_t c1 = st[1] ^ st[6] ^ st[11] ^ st[16] ^ st[21];
    const uint64_t c2 = st[2] ^ st[7] ^ st[12] ^ st[17] ^ st[22];
    const uint64_t c3 = st[3] ^ st[8] ^ st[13] ^ st[18] ^ st[23];
    const uint64_t c4 = st[4] ^ st[9] ^ st[14] ^ st[19] ^ st[24];
    const uint64_t d[5] = {c4 ^ Rotl(c1, 1), c0 ^ Rotl(c2, 1), c1 ^ Rotl(c3, 1), c2 ^ Rotl(c4, 1),
                           c3 ^ Rotl(c0, 1)};
    for (int y = 0; y < 25; y += 5) {
      st[y] ^= d[0];
      st[y + 1] ^= d[1];
      st[y + 2] ^= d[2];
      st[y + 3] ^= d[3];
      st[y + 4] ^= d[4];
    }
    // rho and pi
    uint64_t carry = st[1];
    for (int i = 0; i < 24; ++i) {
      const int j = kPi[i];
      const uint64_t next = st[j];
      st[j] = Rotl(carry, kRho[i]);
      carry = next;
    }
    // chi
    for (int y = 0; y < 25; y += 5) {
      const uint64_t a0 = st[y], a1 = st[y + 1], a2 = st[y + 2], a3 = st[y + 3], a4 = st[y + 4];
      st[y] = a0 ^ (~a1 & a2);
      st[y + 1] = a1 ^ (~a2 & a3);
      st[y + 2] = a2 ^ (~a3 & a4);
      st[y + 3] = a3 ^ (~a4 & a0);
      st[y + 4] = a4 ^ (~a0 & a1);
    }
    // iota
    st[0] ^= kRoundConstants[round];
  }
}

// Lanes are little-endian whatever the host's byte order.
void AbsorbBlock(uint64_t st[25], const uint8_t* block) {
  for (size_t i = 0; i < kRate / 8; ++i) {
    uint64_t lane = 0;
    for (int b = 7; b >= 0; --b) lane = (lane << 8) | block[i * 8 + static_cast<size_t>(b)];
    st[i] ^= lane;
  }
  KeccakF1600(st);
}

}  // namespace

Hash256 Keccak256(std::string_view data) { return detail::Sponge256(data, 0x01); }
Hash256 Sha3_256(std::string_view data) { return detail::Sponge256(data, 0x06); }

Hash256 detail::Sponge256(std::string_view data, uint8_t pad) {
  uint64_t st[25] = {};
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  size_t left = data.size();
  while (left >= kRate) {
    AbsorbBlock(st, p);
    p += kRate;
    left -= kRate;
  }
  uint8_t last[kRate] = {};
  if (left > 0) std::memcpy(last, p, left);
  last[left] ^= pad;
  last[kRate - 1] ^= 0x80;
  AbsorbBlock(st, last);

  Hash256 out;
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(st[i / 8] >> (8 * (i % 8)));
  return out;
}

}  // namespace crypto
