#include "node/config.h"

namespace node {

std::string DefaultRPCAddr() { return std::string("http://") + REWARD_NODE_VALIDATOR_HOST + ":8000/rpc/v1"; }

}  // namespace node
