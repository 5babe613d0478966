// The web framework's engine: global middleware, routes by method and exact
// path, a static mount, and the listener. It prints nothing of its own, ever.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lib/base/error.h"
#include "lib/http/server/context.h"
#include "lib/http/server/server_limits.h"

namespace http {

class Engine {
 public:
  explicit Engine(ServerLimits limits = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Appends global middleware. It runs for every route registered afterwards
  // and for requests that match no route.
  void Use(HandlerFunc middleware);
  // Registers a handler for a method and an exact path.
  void Handle(const std::string& method, const std::string& path, HandlerFunc handler);
  // GET and HEAD of every path are answered by `handler` (the static mount).
  void HandleAnyPath(const std::string& method, HandlerFunc handler);

  // Listens on "host:port" ("" or ":port" for all interfaces, port 80 when
  // none) and serves until it fails; returns only the error that ended it.
  base::Error Listen(const std::string& address);

  // Listen in two steps. Bind listens on the address (port 0: one the system
  // picks) and returns the port; Serve then serves on the calling thread
  // until it fails (its error) or Stop is called (no error).
  base::Result<uint16_t> Bind(const std::string& address);
  base::Error Serve();
  // Makes Serve return and closes every connection; safe from any thread.
  void Stop();
  // Whether the address bound is a loopback one (127.0.0.0/8, ::1); false
  // before Bind and for the address of every interface.
  bool ListensOnLoopback() const;
  // Runs `tick` on the serving thread when Serve starts and then every
  // `period` while it serves: a heartbeat whose ticks stop coming when that
  // thread stops turning. Call before Serve.
  void Every(std::chrono::milliseconds period, std::function<void()> tick);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
