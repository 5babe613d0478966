/*
 * Drives claiming in cycles of up to three attempts, calling out through ClaimActions and
 * reporting to the observer in a fixed order. A success ends its cycle with the pause the
 * validator asked for, while three failures end it with the claim interval. Everything runs on the
 * caller's thread, so a slow action or observer call delays the next attempt.
 */
#include "node/claim_loop.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "lib/log/log.h"

namespace node {
namespace {

constexpr int kAttemptsPerCycle = 3;

// The observer sees the pause begin and end around the pause itself.
void PauseFor(ClaimActions& actions, ClaimObserver& observer, const Pause& p) {
  observer.OnPausing(p);
  actions.Pause(p.seconds);
  observer.OnResumed(p);
}

}  // namespace

void PauseSeconds(int64_t seconds) {
  if (seconds <= 0) return;
  // time_t is 32 bits on some devices: sleep in slices that fit. Even
  // 2^31-1 seconds (about 68 years) cannot overflow.
  constexpr int64_t kSlice = 1 << 30;
  int64_t whole = seconds;
  // For 2^31-1 seconds this sleeps one slice of 2^30 and leaves 2^30-1 for the last sleep below.
  while (whole > kSlice) {
    timespec slice{static_cast<time_t>(kSlice), 0};
    // On a signal nanosleep writes the unslept rest back into slice, so the repeat sleeps only
    // that.
    while (nanosleep(&slice, &slice) != 0 && errno == EINTR) {
    }
    whole -= kSlice;
  }
  timespec left{static_cast<time_t>(whole), 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void RunClaimLoop(ClaimActions& actions, ClaimObserver& observer, int64_t cycles) {
  for (int64_t cycle = 0; cycles < 0 || cycle < cycles; ++cycle) {
    bool claimed = false;
    for (int attempt = 1; attempt <= kAttemptsPerCycle; ++attempt) {
      observer.OnAttemptStarted({attempt, actions.Now()});
      const auto started = std::chrono::steady_clock::now();
      const ClaimOutcome outcome = actions.Claim();
      const auto took = std::chrono::steady_clock::now() - started;
      // Failures 1 and 2 are followed by another attempt at once; after the third this is false
      // and the cycle backs off.
      const bool retry = !outcome.response && attempt < kAttemptsPerCycle;
      observer.OnAttemptEnded({attempt, actions.Now(), outcome, took, retry});
      // The validator's texts are escaped: one line each, no terminal controls.
      if (!outcome.response) {
        logging::PrintEscaped("", outcome.response.Err().Text());
        continue;
      }
      const common::ClaimResponse& r = *outcome.response;
      logging::Print("Claim success!");
      logging::PrintEscaped("Amount: ", r.Amount);
      logging::PrintEscaped("Proof: ", r.Data);
      logging::Printf("Next claim in %ds\n", r.NextClaimSeconds);
      // A success without an amount is not stored, yet it still ends the cycle and pauses.
      if (!r.Amount.empty()) {
        observer.OnStoring(r);
        actions.Store(r);
        observer.OnStored(r);
      }
      PauseFor(actions, observer, {Pause::Kind::kWaiting, r.NextClaimSeconds, actions.Now()});
      claimed = true;
      break;
    }
    if (!claimed) {
      const int64_t interval = actions.ClaimInterval();
      PauseFor(actions, observer, {Pause::Kind::kBackingOff, interval, actions.Now()});
    }
  }
}

}  // namespace node
