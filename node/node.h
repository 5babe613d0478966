#pragma once

#include <string>

#include "common/records.h"
#include "lib/base/error.h"
#include "node/claim_events.h"
#include "node/config.h"

namespace http {
class Client;
}

namespace node {

class Node {
 public:
  explicit Node(Config& config) : config_(&config) {}
  Config& config() const { return *config_; }

  // Claims forever on a thread of its own and serves the web page on the
  // calling one; never returns.
  base::Error Start();

  // One claim through `client`, whose pool keeps the validator's connection
  // from claim to claim.
  ClaimOutcome Claim(http::Client& client, const std::string& rpc_addr, const std::string& wallet_addr);
  ClaimOutcome RPCCall(http::Client& client, const std::string& rpc_addr, const std::string& method,
                       const common::ClaimRequest& params);

 private:
  Config* config_;
};

// Verifies the config and fills its defaults in place; the node refers to it.
base::Result<Node> NewNode(Config& config);

}  // namespace node
