// An engine served on a thread of its own for a test suite, stopped before
// the process ends: a server still closing a connection while the program's
// statics are torn down would crash the test program at its exit.
#pragma once

#include <functional>
#include <thread>
#include <utility>

#include "lib/base/error.h"
#include "lib/http/engine.h"

namespace testing_support {

class BackgroundServer {
 public:
  // Runs `serve` (the engine's Serve or Listen) on a thread of its own.
  void Start(http::Engine& engine, std::function<base::Error()> serve) {
    engine_ = &engine;
    thread_ = std::thread([this, serve = std::move(serve)] { error_ = serve(); });
  }
  // Stops the engine and waits for its thread; the error that ended it
  // before, if any.
  base::Error Stop() {
    if (engine_ == nullptr) return {};
    engine_->Stop();
    thread_.join();
    engine_ = nullptr;
    return error_;
  }

 private:
  http::Engine* engine_ = nullptr;
  std::thread thread_;
  base::Error error_;
};

}  // namespace testing_support
