// The node as the service manager sees it: "READY=1" once the web server
// listens (or has given up, since claiming goes on without it), a "STATUS="
// line when the claim loop's state changes, and "WATCHDOG=1" at half the
// watchdog interval while the claim loop and the web server's thread both
// still turn. All of it only when the manager gave a NOTIFY_SOCKET.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "lib/sdnotify/sd_notify.h"
#include "node/health.h"

namespace node {

using WatchClock = std::chrono::steady_clock;

// One activity's signs of life. It beats as it makes progress; a pause it
// waits in on purpose counts as alive however long it lasts.
class Liveness {
 public:
  void Beat(WatchClock::time_point now);
  void Pausing(bool pausing, WatchClock::time_point now);
  // Alive when pausing or when the last beat is at most `allowance` old.
  bool Alive(WatchClock::time_point now, WatchClock::duration allowance) const;

 private:
  mutable std::mutex mu_;
  WatchClock::time_point last_{};
  bool pausing_ = false;
};

class Watchdog {
 public:
  enum class Web { kStarting, kListening, kGone };

  Liveness loop;
  Liveness web;

  // The web server loaded the cache and listens / ended (it could not load
  // the cache or listen, or stopped serving): the node runs on without it.
  void WebListening();
  void WebGone();

  // How long each activity may go without a beat before it counts as stuck,
  // for a watchdog interval. A claim call may take its whole 10-second limit.
  static WatchClock::duration LoopAllowance(std::chrono::microseconds interval);
  static WatchClock::duration WebAllowance(std::chrono::microseconds interval);
  // How often the web server's thread beats.
  static std::chrono::milliseconds WebBeatPeriod(std::chrono::microseconds interval);

  // Whether both activities turn: the loop always, the web server's thread
  // from its listen until it is gone.
  bool Healthy(WatchClock::time_point now) const;

  // Sends "STATUS=<text>" when it differs from the last one sent.
  void Status(const std::string& text);

  // Reads NOTIFY_SOCKET and the watchdog interval and starts the thread that
  // sends READY=1 and the pings; does nothing without a socket.
  void Start(sdnotify::Notifier notifier, std::chrono::microseconds interval);
  std::chrono::microseconds Interval() const { return interval_; }

 private:
  void Run();

  sdnotify::Notifier notifier_;
  std::chrono::microseconds interval_{0};
  mutable std::mutex mu_;
  std::condition_variable changed_;
  Web web_state_ = Web::kStarting;
  std::string last_status_;
};

// A short line for STATUS= from the claim loop's health record.
std::string StatusText(const HealthSnapshot& h, int64_t now);

}  // namespace node
