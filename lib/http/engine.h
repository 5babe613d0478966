// The web framework's engine: global middleware, routes by method and exact
// path, a static mount, and the listener. It prints nothing of its own, ever.
#pragma once

#include <memory>
#include <string>

#include "lib/base/error.h"
#include "lib/http/context.h"

namespace http {

class Engine {
 public:
  Engine();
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

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An engine with the access log and recovery layers attached, in that order.
std::unique_ptr<Engine> NewDefaultEngine();

}  // namespace http
