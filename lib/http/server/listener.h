// The listening socket and the loop that accepts connections.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/http/server/connection.h"
#include "lib/http/server/server_limits.h"

namespace http {

class Listener {
 public:
  Listener(Dispatcher& dispatcher, ServerLimits limits);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and listens on "host:port" ("" or ":port" for all interfaces, port
  // 80 when none, port 0 for one the system picks); returns the bound port,
  // or the error ("listen tcp 127.0.0.1:8001: bind: address already in use").
  base::Result<uint16_t> Bind(const std::string& address);
  // Serves every connection on the calling thread until Stop, or until
  // accepting fails for good; returns that failure (none after Stop).
  base::Error Serve();
  // Ends Serve and closes the listening socket and every connection; safe
  // from any thread, also before Serve (which then returns at once).
  void Stop();
  // Whether the bound address is a loopback one (127.0.0.0/8 or ::1).
  bool Loopback() const { return loopback_; }
  // Runs `tick` when Serve starts and every `period` while it serves, on the
  // serving thread. Call before Serve.
  void Every(std::chrono::milliseconds period, std::function<void()> tick);

 private:
  struct Session;

  Dispatcher& dispatcher_;
  ServerLimits limits_;
  std::mutex mutex_;  // guards session_ and stopped_ against Stop
  std::unique_ptr<Session> session_;
  bool stopped_ = false;
  std::atomic<bool> loopback_ = false;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> ticks_;
};

}  // namespace http
