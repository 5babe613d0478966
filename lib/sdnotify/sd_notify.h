// Notifications to the service manager: the datagram protocol of
// $NOTIFY_SOCKET ("READY=1", "STATUS=...", "WATCHDOG=1"), written here in a
// few lines so that the program needs no library of the manager's.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace sdnotify {

class Notifier {
 public:
  // The socket that $NOTIFY_SOCKET names; disabled when it is unset, empty,
  // or neither a path ("/run/...") nor an abstract name ("@...").
  static Notifier FromEnvironment();
  explicit Notifier(std::string address);
  Notifier() = default;

  bool Enabled() const { return !address_.empty(); }
  const std::string& Address() const { return address_; }

  // Sends `state`, one or more "NAME=value" lines joined by "\n", as one
  // datagram. Never blocks: a manager that reads nothing makes it fail
  // rather than stall the caller. Does nothing when disabled.
  base::Error Send(std::string_view state) const;

 private:
  std::string address_;
};

// The interval within which the manager wants "WATCHDOG=1": WATCHDOG_USEC,
// when WATCHDOG_PID is unset or names this process; zero otherwise.
std::chrono::microseconds WatchdogInterval();

// A status line as one "STATUS=" value: line breaks would end it early, so
// they become blanks.
std::string StatusLine(std::string_view text);

}  // namespace sdnotify
