/*
 * Builds the default RPC URL around a host fixed at compile time and checks the configured
 * beneficiary address.
 */
#include "node/config.h"

#include "common/address.h"

namespace node {

std::string DefaultRPCAddr() { return std::string("http://") + REWARD_NODE_VALIDATOR_HOST + ":8000/rpc/v1"; }

base::Error Config::Verify() const {
  if (!common::VerifyWalletAddress(BeneficiaryAddress)) return common::ErrInvalidWalletAddress;
  return {};
}

}  // namespace node
