#pragma once

#include <string>

#include "common/records.h"
#include "lib/base/error.h"
#include "node/config.h"

namespace node {

class Node {
 public:
  explicit Node(Config& config) : config_(&config) {}
  Config& config() const { return *config_; }

  // Launches the web server and claims forever; never returns.
  base::Error Start();

  base::Result<common::ClaimResponse> Claim(const std::string& rpc_addr, const std::string& wallet_addr);
  base::Error RPCCall(const std::string& rpc_addr, const std::string& method, const common::ClaimRequest& params,
                      common::ClaimResponse& result);

 private:
  Config* config_;
};

// Verifies the config and fills its defaults in place; the node refers to it.
base::Result<Node> NewNode(Config& config);

}  // namespace node
