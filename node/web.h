// The local web service: the status page files and POST /api/node/status.
#pragma once

#include <string>

#include "lib/base/error.h"
#include "lib/http/context.h"
#include "lib/http/engine.h"

namespace node {

// Loads the cache, builds the pipeline and serves on `address` until it
// fails. Returns only the error that stopped it; prints nothing.
base::Error StartWebServer(std::string address);

// Adds the node's layers after those `engine` already has (the access log
// and recovery, for the node), then its routes: the loopback Host check,
// compression, the CORS headers; the status call and the files below
// `static_root` (the node's is "web/dist" in the working directory).
void BuildWebEngine(http::Engine& engine, const std::string& static_root = "web/dist");

// The CORS headers every answer carries; the last layer before the routes.
http::Task corsMiddleware(http::Context& ctx);

}  // namespace node
