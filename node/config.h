#pragma once

#include <string>

#include "lib/base/error.h"

namespace node {

// The version text, fixed at build time.
inline constexpr const char* Version = "v0.1.0";

inline constexpr const char* DefaultWebHTTPAddr = "127.0.0.1:8001";
inline constexpr long DefaultClaimInterval = 300;
// "http://HOST:8000/rpc/v1", HOST set by the build (REWARD_NODE_VALIDATOR_HOST).
std::string DefaultRPCAddr();

struct Config {
  std::string RPCAddr;
  long ClaimInterval = 0;  // the native word: 32 bits on the armhf target
  std::string BeneficiaryAddress;
  std::string WebHTTPAddr;

  // Empty, or common::ErrInvalidWalletAddress.
  base::Error Verify() const;
};

}  // namespace node
