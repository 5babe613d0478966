// What the claim loop tells about itself: its state, each attempt's outcome,
// and the events it reports, in order, to the one observer of a run.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "common/records.h"
#include "lib/base/error.h"

namespace node {

// What the loop is doing. Shown as text only where it leaves the program:
// the health call, the metrics and the service's status line.
enum class LoopState { kStarting, kClaiming, kWaiting, kRetrying, kBackingOff };

// "starting", "claiming", "waiting", "retrying" or "backing-off".
std::string_view StateText(LoopState state);

// One claim call's result. `answered` tells whether the validator's answer
// (at least its head) came back before a failure: a JSON-RPC error or an
// answer that does not decode has a round trip, a refused connection or a
// deadline passed does not. A success is always answered.
struct [[nodiscard]] ClaimOutcome {
  base::Result<common::ClaimResponse> response;
  bool answered = false;
};

// An attempt begins; `attempt` counts from 1 to 3 within a cycle.
struct AttemptStarted {
  int attempt = 1;
  int64_t now = 0;  // Unix seconds
};

// An attempt ended `took` after its call began. Reported before anything of
// it is logged.
struct AttemptEnded {
  int attempt = 1;
  int64_t now = 0;
  const ClaimOutcome& outcome;
  std::chrono::steady_clock::duration took{};
  // A failure the loop follows with another attempt at once.
  bool retriedAtOnce = false;
};

// The loop pauses `seconds` (0 or less: not at all) from `now`: after a
// success for as long as the validator says, or for the claim interval
// after three failures in a row.
struct Pause {
  enum class Kind { kWaiting, kBackingOff };
  Kind kind = Kind::kWaiting;
  int64_t seconds = 0;
  int64_t now = 0;
};

// The one listener of a loop's run. Each call comes on the loop's thread, in
// the order the loop does things: started, ended, then for a success with an
// amount storing and stored around the cache's store, and pausing and
// resumed around each pause.
class ClaimObserver {
 public:
  virtual ~ClaimObserver() = default;
  virtual void OnAttemptStarted(const AttemptStarted& e) = 0;
  virtual void OnAttemptEnded(const AttemptEnded& e) = 0;
  virtual void OnStoring(const common::ClaimResponse& r) = 0;
  virtual void OnStored(const common::ClaimResponse& r) = 0;
  virtual void OnPausing(const Pause& p) = 0;
  virtual void OnResumed(const Pause& p) = 0;
};

}  // namespace node
