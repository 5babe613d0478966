// An engine served on a thread of its own for a test suite, stopped and freed
// before the process ends: a server still closing a connection while the
// program's statics are torn down would crash the test program at its exit,
// and an engine nobody frees is a leak to the leak checker.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "lib/base/error.h"
#include "lib/http/server/engine.h"

namespace testing_support {

class BackgroundServer {
 public:
  // Takes the engine and runs `serve` (its Serve or Listen) on a thread of
  // its own.
  void Start(std::unique_ptr<http::Engine> engine, std::function<base::Error(http::Engine&)> serve) {
    engine_ = std::move(engine);
    thread_ = std::thread([this, serve = std::move(serve)] { error_ = serve(*engine_); });
  }
  // Binds the engine to a free loopback port, serves it as Start does, and
  // gives the port.
  base::Result<uint16_t> ServeOnLoopback(std::unique_ptr<http::Engine> engine) {
    base::Result<uint16_t> port = engine->Bind("127.0.0.1:0");
    if (port.Ok()) Start(std::move(engine), [](http::Engine& e) { return e.Serve(); });
    return port;
  }
  // The same for a suite's fixture: the port into `port`; the error, empty
  // when it serves.
  base::Error ServeOnLoopback(std::unique_ptr<http::Engine> engine, unsigned short& port) {
    base::Result<uint16_t> bound = ServeOnLoopback(std::move(engine));
    if (!bound) return bound.Err();
    port = *bound;
    return {};
  }
  // Stops the engine, waits for its thread and frees the engine; the error
  // that ended it before, if any.
  base::Error Stop() {
    if (engine_ == nullptr) return {};
    engine_->Stop();
    thread_.join();
    engine_.reset();
    return error_;
  }

 private:
  std::unique_ptr<http::Engine> engine_;
  std::thread thread_;
  base::Error error_;
};

}  // namespace testing_support
