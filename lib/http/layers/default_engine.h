// The usual engine: the server with the access log and recovery layers.
#pragma once

#include <memory>

#include "lib/http/server/engine.h"

namespace http {

// An engine with the access log and recovery layers attached, in that order.
std::unique_ptr<Engine> NewDefaultEngine(ServerLimits limits = {});

}  // namespace http
