/*
 * Builds an engine on which logging wraps recovery, so a request that throws still gets its log
 * line.
 */
#include "lib/http/layers/default_engine.h"

#include "lib/http/layers/access_log.h"
#include "lib/http/layers/recovery.h"

namespace http {

std::unique_ptr<Engine> NewDefaultEngine(ServerLimits limits) {
  auto engine = std::make_unique<Engine>(limits);
  engine->Use(AccessLog());
  engine->Use(Recovery());
  return engine;
}

}  // namespace http
