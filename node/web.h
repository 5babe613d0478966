// The local web service: the status page files and POST /api/node/status.
#pragma once

#include <string>

#include "lib/base/error.h"
#include "lib/http/context.h"

namespace node {

// Loads the cache, builds the pipeline and serves on `address` until it
// fails. Returns only the error that stopped it; prints nothing.
base::Error StartWebServer(std::string address);

// The CORS headers every answer carries; the last layer before the routes.
http::Task corsMiddleware(http::Context& ctx);

}  // namespace node
