// The local web service: the status page files and POST /api/node/status.
#pragma once

#include <string>

#include "lib/base/error.h"
#include "lib/http/server/context.h"
#include "lib/http/server/engine.h"

namespace node {

struct Services;

// Loads the cache, builds the pipeline and serves on `address` until it
// fails. Returns only the error that stopped it; prints nothing. Tells
// `services.watchdog` when it listens.
base::Error StartWebServer(std::string address, Services& services);

// Adds the node's layers after those `engine` already has (the access log
// and recovery, for the node), then its routes: the loopback Host check,
// compression; the health, ledger and metrics calls; the CORS headers; the
// status call and the files below `static_root` (the node's is "web/dist"
// in the working directory). The calls read `services`, which outlives the
// engine.
void BuildWebEngine(http::Engine& engine, Services& services, const std::string& static_root = "web/dist");

// The CORS headers of the status call, the files and every answer that
// matches no route; the last layer before those routes.
http::Task corsMiddleware(http::Context& ctx);

// What every answer of the health, ledger and metrics calls carries in place
// of the CORS headers, which they never send: a same-origin page and
// Prometheus need none, and any other site must not read them. A policy
// that loads nothing, and nosniff.
void SetCallHeaders(http::Context& ctx);

// The policy the status page works under (its own files, nothing inline,
// never in a frame), sent with nosniff on every file answer.
inline constexpr const char* kPagePolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
inline constexpr const char* kCallPolicy = "default-src 'none'; frame-ancestors 'none'";

}  // namespace node
