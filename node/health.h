// The claim loop's health: what it is doing, when it last tried and last
// succeeded, the failures in a row and when it tries next. The loop writes
// it, the web server reads copies of it; a mutex of its own guards it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "node/claim_events.h"

namespace node {

struct HealthSnapshot {
  LoopState loopState = LoopState::kStarting;
  // StateText(loopState), for the health call's JSON.
  std::string_view state = StateText(LoopState::kStarting);
  int64_t lastAttempt = 0;
  int64_t lastSuccess = 0;
  int64_t failuresInRow = 0;
  std::string lastError;
  int64_t errorSince = 0;
  int64_t nextAttempt = 0;
  int64_t roundTripMs = 0;
  std::string version;
  int64_t startTime = 0;
  std::string ledgerError;
};

class Health {
 public:
  void Started(int64_t now, std::string_view version);
  // An attempt begins: claiming, or retrying when failures went before it.
  void Claiming(int64_t now);
  // An attempt ended. `round_trip_ms` is negative when no answer arrived.
  void Succeeded(int64_t now, int64_t round_trip_ms);
  // The record keeps at most kMaxErrorText bytes of an error, cut on a
  // character boundary.
  void Failed(int64_t now, std::string_view error, int64_t round_trip_ms);
  // What follows: another attempt at once, or a pause until `next`.
  void Retrying(int64_t now);
  void Waiting(int64_t next);
  void BackingOff(int64_t next);
  // The ledger's last store error while stores fail; "" once one succeeds.
  void SetLedgerError(std::string_view error);

  HealthSnapshot Snapshot() const;

 private:
  mutable std::mutex mu_;
  HealthSnapshot s_;
};

}  // namespace node
