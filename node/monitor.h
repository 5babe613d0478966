// Where the claim loop and the web server meet the metrics and the
// watchdog: a few calls, each one line at its place in the node.
#pragma once

#include "lib/http/server/engine.h"
#include "node/node.h"

namespace node {

// Reads the ledger's totals into the metrics, on the claim thread. Call once
// the ledger is open; a reading that fails (the file locked elsewhere) is
// tried again after each attempt until one succeeds. Scrapes never read the
// ledger: until the totals come they show neither figure.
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
