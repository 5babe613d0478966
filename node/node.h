#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/records.h"
#include "lib/base/error.h"
#include "node/config.h"

namespace node {

class Node {
 public:
  explicit Node(Config& config) : config_(&config) {}
  Config& config() const { return *config_; }

  // Claims forever on a thread of its own and serves the web page on the
  // calling one; never returns.
  base::Error Start();

  base::Result<common::ClaimResponse> Claim(const std::string& rpc_addr, const std::string& wallet_addr);
  base::Error RPCCall(const std::string& rpc_addr, const std::string& method, const common::ClaimRequest& params,
                      common::ClaimResponse& result);

 private:
  Config* config_;
};

class Health;

// The claim loop with what it acts on passed in, so its retry and pause
// rules can be run with a scripted claimer and pauses that return at once.
struct ClaimLoop {
  // One claim call (Claim with the Config's endpoint and address).
  std::function<base::Result<common::ClaimResponse>()> claim;
  // Pauses n seconds; 0 or less returns at once.
  std::function<void(int64_t seconds)> pause;
  // The pause after three failures, read afresh for every such pause.
  std::function<int64_t()> claimInterval;
  // Stores a success that carries an amount (SetClaimResponse).
  std::function<void(const common::ClaimResponse&)> store;
  // Sees every attempt's outcome before anything is logged (the ledger).
  std::function<void(int64_t now, const base::Result<common::ClaimResponse>&)> record;
  // The clock, Unix seconds.
  std::function<int64_t()> now;
  // Where the loop shows what it is doing; may be null.
  Health* health = nullptr;
  // Cycles to run; negative runs forever.
  int64_t cycles = -1;
};

void RunClaimLoop(const ClaimLoop& loop);

// Verifies the config and fills its defaults in place; the node refers to it.
base::Result<Node> NewNode(Config& config);

}  // namespace node
