#include "node/monitor.h"

#include <chrono>
#include <utility>

#include "lib/sdnotify/sd_notify.h"
#include "node/health.h"
#include "node/ledger/ledger.h"
#include "node/metrics.h"
#include "node/watchdog.h"
#include "node/web.h"

namespace node {

namespace {

// On the claim thread, which writes the ledger and alone reads its totals,
// so they are set in the order they were read.
void RefreshLedgerTotals() {
  auto s = ProcessLedger().WriterSummary();
  if (s) ProcessMetrics().LedgerTotals(s->amount.str(), s->unchecked);
}

}  // namespace

void LoadLedgerTotals() { RefreshLedgerTotals(); }

void WatchClaimLoop(ClaimLoop& loop) {
  Watchdog& dog = ProcessWatchdog();
  NodeMetrics& m = ProcessMetrics();
  dog.Start(sdnotify::Notifier::FromEnvironment(), sdnotify::WatchdogInterval());

  Health& health = loop.health != nullptr ? *loop.health : NodeHealth();
  auto status = [&dog, &health, now = loop.now] { dog.Status(StatusText(health.Snapshot(), now ? now() : 0)); };
  loop.claim = [claim = std::move(loop.claim), &dog, &m, status] {
    const auto start = WatchClock::now();
    dog.loop.Beat(start);
    status();
    auto result = claim();
    const auto end = WatchClock::now();
    m.ClaimEnded(result.Ok(), std::chrono::duration<double>(end - start).count());
    dog.loop.Beat(end);
    return result;
  };
  // A store stuck on cacheLock leaves the last beat before it.
  loop.store = [store = std::move(loop.store), &dog](const common::ClaimResponse& r) {
    dog.loop.Beat(WatchClock::now());
    store(r);
    dog.loop.Beat(WatchClock::now());
  };
  loop.record = [record = std::move(loop.record), &dog, &m, &health, status](
                    int64_t when, const base::Result<common::ClaimResponse>& result) {
    dog.loop.Beat(WatchClock::now());
    if (record) record(when, result);
    if (!health.Snapshot().ledgerError.empty()) {
      m.LedgerStoreFailed();
    } else if ((result.Ok() && !result->Amount.empty()) || !m.LedgerTotalsLoaded()) {
      RefreshLedgerTotals();
    }
    status();
    dog.loop.Beat(WatchClock::now());
  };
  loop.pause = [pause = std::move(loop.pause), &dog, &m, &health, status](int64_t seconds) {
    if (health.Snapshot().state == "backing-off") m.BackedOff();
    status();
    dog.loop.Pausing(true, WatchClock::now());
    pause(seconds);
    dog.loop.Pausing(false, WatchClock::now());
  };
}

void WatchWebServer(http::Engine& engine) {
  const auto interval = sdnotify::WatchdogInterval();
  if (interval.count() == 0 || !sdnotify::Notifier::FromEnvironment().Enabled()) return;
  engine.Every(Watchdog::WebBeatPeriod(interval), [] { ProcessWatchdog().web.Beat(WatchClock::now()); });
}

void WebServerListening() { ProcessWatchdog().WebListening(); }

void WebServerEnded() { ProcessWatchdog().WebGone(); }

void AddMetricsLayer(http::Engine& engine) {
  // It always calls Next (and passes a failure on), so it needs no frame of
  // the chain's around it.
  engine.Use(http::PassingLayer([](http::Context& ctx) { return ProcessMetrics().RequestLayer(ctx); }));
}

void AddMetricsRoute(http::Engine& engine) {
  auto handler = [](http::Context& ctx) {
    SetCallHeaders(ctx);
    return ProcessMetrics().Handler(ctx);
  };
  engine.Handle("GET", "/metrics", handler);
  engine.Handle("HEAD", "/metrics", handler);
}

}  // namespace node
