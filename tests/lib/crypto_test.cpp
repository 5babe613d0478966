#include <gtest/gtest.h>

#include <string>

#include "lib/base/strings.h"
#include "lib/codec/hex.h"
#include "lib/crypto/eip55.h"
#include "lib/crypto/keccak.h"

namespace {

std::string Hex(const crypto::Hash256& h) {
  return base::HexLower(std::string_view(reinterpret_cast<const char*>(h.data()), h.size()));
}

TEST(Keccak256, KnownDigests) {
  // Ethereum's Keccak-256, not SHA3-256: the empty text hashes to c5d2...
  EXPECT_EQ(Hex(crypto::Keccak256("")), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  EXPECT_EQ(Hex(crypto::Keccak256("abc")), "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
}

// The same sponge with SHA3's pad byte must match SHA3-256 at and around the
// 136-byte block boundary, which covers absorbing several blocks and the pad
// landing in the block's last byte.
TEST(Keccak256, SpongeMatchesSha3AcrossBlockBoundaries) {
  const struct {
    size_t len;
    const char* sha3;
  } cases[] = {
      {0, "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
      {135, "d9dcf1f98e49a79b0643a9e68fef48079ff8777c5e7e7f93469ded65f192ac71"},
      {136, "743bd32e775ac7387a57d4d574c89ddef5ebcb08bb5cc6b88c55a27b5035cc45"},
      {137, "01d47e8d6dce6e3dcbf1baa6f845b6ace4ef74bd17da8176ecc49bc35dbe5d21"},
      {272, "ddeb5151c079739970e780e6257d0c4d52d83bf82c6aa8d47d5195530b5d5f4b"},
      {300, "064af3405aacb53d5d77ee858fec1e6e225480de3f14f06444e2b33d92d61879"},
  };
  for (const auto& c : cases) {
    std::string data;
    for (size_t i = 0; i < c.len; ++i) data.push_back(static_cast<char>((i * 7 + 3) & 0xFF));
    EXPECT_EQ(Hex(crypto::detail::Sponge256(data, 0x06)), c.sha3) << "length " << c.len;
  }
}

TEST(ChecksumAddress, Eip55Examples) {
  const char* examples[] = {
      // all upper case, all lower case, mixed
      "0x52908400098527886E0F7030069857D2E4169EE7", "0x8617E340B3D01FA5F11F306F4090FD50E238070D",
      "0xde709f2102306220921060314715629080e2fb77", "0x27b1fdb04752bbc536007a920d24acb045561c26",
      "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
      "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB", "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb",
      "0x0000000000000000000000000000000000000000",
  };
  for (const std::string expected : examples) {
    const std::string bytes = codec::DecodeHexPrefix(expected.substr(2));
    ASSERT_EQ(bytes.size(), 20u) << expected;
    EXPECT_EQ(crypto::ChecksumAddress(bytes), expected);
  }
}

}  // namespace
