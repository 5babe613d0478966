/*
 * Runs the wallet address check over a table of good and bad texts, then pins the wording of the
 * error that goes with it. The check is on form only: letter case is free and carries no checksum.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/address.h"

namespace {

TEST(VerifyWalletAddress, WholeTextIsZeroXAndFortyHexDigits) {
  // Mixed-case digits, 40 of them, from which many rows are cut. Several bad rows keep the full
  // length of 42, such as "0x", 39 digits and a NUL, so a test of length alone would let them
  // through.
  const std::string digits = "52908400098527886E0F7030069857D2E4169EE7";
  const struct {
    std::string address;
    bool ok;
  } cases[] = {
      {"0x" + digits, true},
      {"0x52908400098527886e0f7030069857d2e4169ee7", true},
      {"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", true},  // any mix of cases, no checksum
      {"0x0000000000000000000000000000000000000000", true},
      {"0xffffffffffffffffffffffffffffffffffffffff", true},
      {"", false},
      {"0x", false},
      {"0X" + digits, false},
      {"00" + digits, false},
      {"x0" + digits, false},
      {"0x" + digits.substr(1), false},      // 39 digits
      {"0x" + digits + "0", false},          // 41 digits
      {"0x" + digits.substr(1) + "g", false},
      {"0x" + digits.substr(1) + "G", false},
      {"0x" + digits.substr(1) + "/", false},  // the characters beside the digit and letter ranges
      {"0x" + digits.substr(1) + ":", false},
      {"0x" + digits.substr(1) + "@", false},
      {"0x" + digits.substr(1) + "`", false},
      {"0x" + digits + "\n", false},
      {" 0x" + digits, false},
      {"0x" + digits + " ", false},
      {"0x" + digits.substr(0, 20) + " " + digits.substr(21), false},
      {std::string("0x") + digits.substr(1) + '\0', false},
      {"0x0x" + digits.substr(2), false},
  };
  // The brackets make a leading or trailing space or line break visible in the failure message.
  for (const auto& c : cases) EXPECT_EQ(common::VerifyWalletAddress(c.address), c.ok) << "[" << c.address << "]";
}

TEST(VerifyWalletAddress, ErrorText) {
  EXPECT_TRUE(static_cast<bool>(common::ErrInvalidWalletAddress));
  EXPECT_EQ(common::ErrInvalidWalletAddress.Text(), "invalid wallet address");
}

}  // namespace
