/*
 * Attaches both layers before handing the engine over, because middleware covers only routes
 * registered after it.
 */
#include "lib/http/access_log.h"
#include "lib/http/engine.h"
#include "lib/http/recovery.h"

namespace http {

std::unique_ptr<Engine> NewDefaultEngine(ServerLimits limits) {
  auto engine = std::make_unique<Engine>(limits);
  engine->Use(AccessLog());
  engine->Use(Recovery());
  return engine;
}

}  // namespace http
