#include "lib/http/access_log.h"
#include "lib/http/engine.h"
#include "lib/http/recovery.h"

namespace http {

std::unique_ptr<Engine> NewDefaultEngine() {
  auto engine = std::make_unique<Engine>();
  engine->Use(AccessLog());
  engine->Use(Recovery());
  return engine;
}

}  // namespace http
