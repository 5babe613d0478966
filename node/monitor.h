// Where the claim loop and the web server meet the metrics and the
// watchdog: a few calls, each one line at its place in the node.
#pragma once

#include "lib/http/engine.h"
#include "node/node.h"

namespace node {

// Reads the ledger's totals into the metrics. Call once the ledger is open.
// The web server starts before that; a scrape that comes first reads the
// totals itself, so that none sees them at zero (a counter that drops reads
// as a restart to Prometheus).
void LoadLedgerTotals();

// Wraps the loop's calls so that each attempt, store and pause is counted
// and shows the watchdog progress, and starts the watchdog. Call before the
// loop runs.
void WatchClaimLoop(ClaimLoop& loop);

// The web server's heartbeat on its serving thread (only under a service
// manager's watchdog).
void WatchWebServer(http::Engine& engine);
// The web server listens / has ended or never started.
void WebServerListening();
void WebServerEnded();

// The metrics layer and GET /metrics, for BuildWebEngine.
void AddMetricsLayer(http::Engine& engine);
void AddMetricsRoute(http::Engine& engine);

}  // namespace node
