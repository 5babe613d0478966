// The claim loop: three attempts in a row, then the claim interval; after a
// success, the pause the validator asks for.
#pragma once

#include <cstdint>

#include "common/records.h"
#include "node/claim_events.h"

namespace node {

// What the loop acts on, passed in so that its rules can be run with a
// scripted claimer and pauses that return at once.
class ClaimActions {
 public:
  virtual ~ClaimActions() = default;
  // One claim call (the Config's endpoint and address).
  virtual ClaimOutcome Claim() = 0;
  // Pauses n seconds; 0 or less returns at once.
  virtual void Pause(int64_t seconds) = 0;
  // The pause after three failures, read afresh for every such pause.
  virtual int64_t ClaimInterval() = 0;
  // Keeps a success that carries an amount (SetClaimResponse).
  virtual void Store(const common::ClaimResponse& r) = 0;
  // The clock, Unix seconds.
  virtual int64_t Now() = 0;
};

// Runs `cycles` cycles (negative: for ever), reporting each step to
// `observer` and logging each attempt's outcome.
void RunClaimLoop(ClaimActions& actions, ClaimObserver& observer, int64_t cycles = -1);

// Sleeps n whole seconds; 0 or less returns at once. A signal does not
// shorten it.
void PauseSeconds(int64_t seconds);

}  // namespace node
