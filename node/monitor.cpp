#include "node/monitor.h"

#include "lib/sdnotify/sd_notify.h"
#include "node/metrics.h"
#include "node/watchdog.h"
#include "node/web.h"

namespace node {

void WatchWebServer(http::Engine& engine, Watchdog& watchdog) {
  const auto interval = sdnotify::WatchdogInterval();
  if (interval.count() == 0 || !sdnotify::Notifier::FromEnvironment().Enabled()) return;
  engine.Every(Watchdog::WebBeatPeriod(interval), [&watchdog] { watchdog.web.Beat(WatchClock::now()); });
}

void AddMetricsLayer(http::Engine& engine, NodeMetrics& metrics) {
  // It always calls Next (and passes a failure on), so it needs no frame of
  // the chain's around it.
  engine.Use(http::PassingLayer([&metrics](http::Context& ctx) { return metrics.RequestLayer(ctx); }));
}

void AddMetricsRoute(http::Engine& engine, NodeMetrics& metrics) {
  auto handler = [&metrics](http::Context& ctx) {
    SetCallHeaders(ctx);
    return metrics.Handler(ctx);
  };
  engine.Handle("GET", "/metrics", handler);
  engine.Handle("HEAD", "/metrics", handler);
}

}  // namespace node
