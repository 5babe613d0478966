// The claimed amount as tokens: decimal text of up to 78 digits in units of
// 10^-18, read without losing the digits on either side of the point.
#include "node/metrics.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Tokens, FromSmallestUnits) {
  const struct {
    std::string amount;
    double tokens;
  } cases[] = {
      {"0", 0},
      {"1000000000000000000", 1},
      {"2500000000000000000", 2.5},
      {"500000000000000000", 0.5},
      {"1", 1e-18},
      {"000000000000000000001", 1e-18},
      {"1000000000000000000000000000000", 1e12},
      // Most of a 2^256 - 1 amount lies left of the point.
      {"115792089237316195423570985008687907853269984665640564039457584007913129639935",
       115792089237316195423570985008687907853269984665640564039457.584007913129639935},
      // Not a decimal amount: counted as nothing rather than misread.
      {"", 0},
      {"-1", 0},
      {"0x10", 0},
      {"1.5", 0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(node::Tokens(c.amount), c.tokens) << c.amount;
}

}  // namespace
