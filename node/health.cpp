#include "node/health.h"

#include "lib/base/utf8.h"
#include "node/budgets.h"

namespace node {

void Health::Started(int64_t now, std::string_view version) {
  std::lock_guard lock(mu_);
  s_.startTime = now;
  s_.version = std::string(version);
}

void Health::Claiming(int64_t now) {
  std::lock_guard lock(mu_);
  // An attempt that follows failures is a retry for as long as it runs: the
  // loop tries again at once, so the gap between attempts is too short to see.
  s_.loopState = s_.failuresInRow > 0 ? LoopState::kRetrying : LoopState::kClaiming;
  s_.lastAttempt = now;
  s_.nextAttempt = 0;
}

void Health::Succeeded(int64_t now, int64_t round_trip_ms) {
  std::lock_guard lock(mu_);
  s_.lastSuccess = now;
  s_.failuresInRow = 0;
  s_.lastError.clear();
  s_.errorSince = 0;
  if (round_trip_ms >= 0) s_.roundTripMs = round_trip_ms;
}

void Health::Failed(int64_t now, std::string_view error, int64_t round_trip_ms) {
  std::lock_guard lock(mu_);
  if (s_.failuresInRow == 0) s_.errorSince = now;
  ++s_.failuresInRow;
  // The health call is asked for every few seconds: a validator's error of
  // megabytes would go out whole each time.
  s_.lastError = base::Abbreviate(error, kMaxErrorText);
  if (round_trip_ms >= 0) s_.roundTripMs = round_trip_ms;
}

void Health::Retrying(int64_t now) {
  std::lock_guard lock(mu_);
  s_.loopState = LoopState::kRetrying;
  s_.nextAttempt = now;
}

void Health::Waiting(int64_t next) {
  std::lock_guard lock(mu_);
  s_.loopState = LoopState::kWaiting;
  s_.nextAttempt = next;
}

void Health::BackingOff(int64_t next) {
  std::lock_guard lock(mu_);
  s_.loopState = LoopState::kBackingOff;
  s_.nextAttempt = next;
}

void Health::SetLedgerError(std::string_view error) {
  std::lock_guard lock(mu_);
  s_.ledgerError = base::Abbreviate(error, kMaxErrorText);
}

HealthSnapshot Health::Snapshot() const {
  std::lock_guard lock(mu_);
  HealthSnapshot copy = s_;
  copy.state = StateText(copy.loopState);
  return copy;
}

}  // namespace node
