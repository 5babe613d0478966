#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <thread>

#include "common/util.h"
#include "lib/log/log.h"
#include "node/cache.h"
#include "node/health.h"
#include "node/ledger/ledger.h"
#include "node/monitor.h"
#include "node/node.h"
#include "node/web.h"

namespace node {
namespace {

constexpr int kAttemptsPerCycle = 3;

// Sleeps n whole seconds; 0 or less returns at once. Even 2^31-1 seconds
// (about 68 years) cannot overflow, and a signal does not shorten a pause.
void PauseSeconds(int64_t seconds) {
  if (seconds <= 0) return;
  // time_t is 32 bits on some devices: sleep in slices that fit.
  constexpr int64_t kSlice = 1 << 30;
  int64_t whole = seconds;
  while (whole > kSlice) {
    timespec slice{static_cast<time_t>(kSlice), 0};
    while (nanosleep(&slice, &slice) != 0 && errno == EINTR) {
    }
    whole -= kSlice;
  }
  timespec left{static_cast<time_t>(whole), 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

int64_t MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Shows an attempt's outcome in the health record and hands it to the
// ledger, before the loop logs it.
void Observe(const ClaimLoop& loop, int attempt, const base::Result<common::ClaimResponse>& response,
             std::chrono::steady_clock::time_point started) {
  const int64_t round_trip = MillisecondsSince(started);
  const int64_t now = loop.now();
  if (loop.health != nullptr) {
    if (response) {
      loop.health->Succeeded(now, round_trip);
    } else {
      loop.health->Failed(now, response.Err().Text(), FailureHadAnswer(response.Err().Text()) ? round_trip : -1);
      if (attempt < kAttemptsPerCycle) loop.health->Retrying(now);
    }
  }
  if (loop.record) loop.record(now, response);
}

}  // namespace

void RunClaimLoop(const ClaimLoop& loop) {
  for (int64_t cycle = 0; loop.cycles < 0 || cycle < loop.cycles; ++cycle) {
    bool claimed = false;
    for (int attempt = 1; attempt <= kAttemptsPerCycle; ++attempt) {
      if (loop.health != nullptr) loop.health->Claiming(loop.now());
      const auto started = std::chrono::steady_clock::now();
      auto response = loop.claim();
      Observe(loop, attempt, response, started);
      // The validator's texts are escaped: one line each, no terminal controls.
      if (!response) {
        logging::PrintEscaped("", response.Err().Text());
        continue;
      }
      const common::ClaimResponse& r = *response;
      logging::Print("Claim success!");
      logging::PrintEscaped("Amount: ", r.Amount);
      logging::PrintEscaped("Proof: ", r.Data);
      logging::Printf("Next claim in %ds\n", r.NextClaimSeconds);
      if (!r.Amount.empty()) loop.store(r);
      if (loop.health != nullptr) loop.health->Waiting(loop.now() + std::max<int64_t>(r.NextClaimSeconds, 0));
      loop.pause(r.NextClaimSeconds);
      claimed = true;
      break;
    }
    if (!claimed) {
      const int64_t interval = loop.claimInterval();
      if (loop.health != nullptr) loop.health->BackingOff(loop.now() + std::max<int64_t>(interval, 0));
      loop.pause(interval);
    }
  }
}

base::Error Node::Start() {
  auto now = [] { return static_cast<int64_t>(std::time(nullptr)); };
  // Before the web server can answer a health call.
  NodeHealth().Started(now(), Version);

  // Claims run on a thread of their own and the web server on this one, so
  // the page answers without waiting for a new thread to be scheduled or
  // for the ledger's open (a few milliseconds; more after a crash, when its
  // log is replayed). The ledger's readers and the metrics' totals do not
  // depend on that open.
  std::thread([this, now] {
    logging::RunOrPanic([&] {
      // Before the first attempt, so a corrupt file is moved aside, and a
      // store that cannot work is reported, before anything is claimed.
      // A store that a power cut ended leaves its temporary file behind;
      // stores happen on this thread alone, so none is under way.
      common::RemoveStaleTemps(kCacheFile);
      LedgerRecorder ledger(ProcessLedger());
      NodeHealth().SetLedgerError(ledger.Open(now()).Text());
      LoadLedgerTotals();

      ClaimLoop loop;
      loop.claim = [this] { return Claim(config_->RPCAddr, config_->BeneficiaryAddress); };
      loop.pause = PauseSeconds;
      loop.claimInterval = [this] { return static_cast<int64_t>(config_->ClaimInterval); };
      loop.store = [](const common::ClaimResponse& r) { SetClaimResponse(r); };
      loop.record = [this, &ledger](int64_t when, const base::Result<common::ClaimResponse>& result) {
        NodeHealth().SetLedgerError(ledger.Record(when, result, config_->BeneficiaryAddress).Text());
      };
      loop.now = now;
      loop.health = &NodeHealth();
      WatchClaimLoop(loop);
      RunClaimLoop(loop);
    });
  }).detach();

  // The web server's outcome never reaches the loop: it runs, or it quietly
  // doesn't, and claiming goes on either way.
  (void)StartWebServer(config_->WebHTTPAddr);
  WebServerEnded();
  for (;;) ::pause();
}

}  // namespace node
