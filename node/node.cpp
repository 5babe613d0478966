#include "node/node.h"

namespace node {

base::Result<Node> NewNode(Config& config) {
  // A refused configuration is left exactly as it was given.
  if (base::Error err = config.Verify()) return err;
  if (config.RPCAddr.empty()) config.RPCAddr = DefaultRPCAddr();
  if (config.ClaimInterval == 0) config.ClaimInterval = DefaultClaimInterval;
  return Node(config);
}

}  // namespace node
