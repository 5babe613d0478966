/*
 * Checks that node::NewNode refuses a config whose wallet address breaks the rule and leaves it
 * unchanged, and otherwise fills the unset fields in the caller's own record, keeping values
 * already there.
 */
#include <gtest/gtest.h>

#include "common/address.h"
#include "lib/base/strings.h"
#include "node/config.h"
#include "node/node.h"

namespace {

const char* const kGood = "0x52908400098527886E0F7030069857D2E4169EE7";

TEST(ConfigVerify, FollowsTheAddressRule) {
  node::Config c;
  EXPECT_EQ(c.Verify(), common::ErrInvalidWalletAddress);  // no -b given
  c.BeneficiaryAddress = "0x1234";
  EXPECT_EQ(c.Verify(), common::ErrInvalidWalletAddress);
  c.BeneficiaryAddress = kGood;
  // A base::Error tests true when it holds a failure, so false means the address was accepted.
  EXPECT_FALSE(c.Verify());
}

TEST(NewNode, FillsDefaultsIntoTheSameConfig) {
  node::Config c;
  c.BeneficiaryAddress = kGood;
  // Set beforehand to show that a field with a value survives while the empty ones around it are
  // filled.
  c.WebHTTPAddr = "127.0.0.1:9";
  auto n = node::NewNode(c);
  ASSERT_TRUE(n.Ok()) << n.Err().Text();
  EXPECT_EQ(c.RPCAddr, node::DefaultRPCAddr());
  EXPECT_TRUE(base::StartsWith(c.RPCAddr, "http://")) << c.RPCAddr;
  EXPECT_TRUE(base::EndsWith(c.RPCAddr, ":8000/rpc/v1")) << c.RPCAddr;
  EXPECT_EQ(c.ClaimInterval, 300);
  EXPECT_EQ(c.WebHTTPAddr, "127.0.0.1:9");
  // The node reads the caller's record, not a copy of it.
  EXPECT_EQ(&n->config(), &c);
}

TEST(NewNode, KeepsValuesAlreadySet) {
  node::Config c;
  c.BeneficiaryAddress = kGood;
  c.RPCAddr = "http://127.0.0.1:1/rpc";
  c.ClaimInterval = -5;  // only 0 means "not set"
  ASSERT_TRUE(node::NewNode(c).Ok());
  EXPECT_EQ(c.RPCAddr, "http://127.0.0.1:1/rpc");
  EXPECT_EQ(c.ClaimInterval, -5);
}

TEST(NewNode, RefusedConfigStaysAsItWas) {
  node::Config c;
  // This is kGood plus a newline: one trailing byte is enough to have it refused.
  c.BeneficiaryAddress = "0x52908400098527886E0F7030069857D2E4169EE7\n";
  auto n = node::NewNode(c);
  ASSERT_FALSE(n.Ok());
  EXPECT_EQ(n.Err().Text(), "invalid wallet address");
  EXPECT_EQ(c.RPCAddr, "");
  EXPECT_EQ(c.ClaimInterval, 0);
}

}  // namespace
