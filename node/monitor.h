// Where the web server meets the metrics and the watchdog: a few calls, each
// one line at its place in the pipeline.
#pragma once

#include "lib/http/server/engine.h"

namespace node {

class NodeMetrics;
class Watchdog;

// The web server's heartbeat on its serving thread (only under a service
// manager's watchdog).
void WatchWebServer(http::Engine& engine, Watchdog& watchdog);

// The metrics layer and GET /metrics, for BuildWebEngine; `metrics`
// outlives the engine.
void AddMetricsLayer(http::Engine& engine, NodeMetrics& metrics);
void AddMetricsRoute(http::Engine& engine, NodeMetrics& metrics);

}  // namespace node
