// The deadline of one exchange, and how its steps report failure. When the
// deadline passes, the operation pending on the exchange's resolver or
// socket is cancelled, and the step that waited on it ends with "timeout".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <utility>

#include "lib/base/error.h"
#include "lib/base/coro.h"

namespace http::client_detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// How a step of an exchange failed; empty when it did not.
struct [[nodiscard]] StepError {
  base::Error error;
  bool timed_out = false;  // the deadline ended the step

  explicit operator bool() const { return static_cast<bool>(error); }
};

class Deadline {
 public:
  Deadline(asio::io_context& ioc, std::chrono::steady_clock::time_point at);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool Passed() const { return watch_->passed; }
  // The timeout once the deadline has passed, else nothing.
  StepError Expired() const;

  // Awaits `op`, an operation on `target` (a socket or a resolver), which
  // the deadline cancels should it pass meanwhile.
  template <typename Target, typename T>
  asio::awaitable<T> Guard(Target& target, asio::awaitable<T> op) {
    Pending pending(*watch_, target);
    co_return co_await std::move(op);
  }

 private:
  // Shared with the timer's handler, which may run after the exchange.
  struct Watch {
    bool passed = false;
    tcp::resolver* resolver = nullptr;
    tcp::socket* socket = nullptr;
    void Cancel();
  };

  // What the deadline cancels while one operation is under way.
  class Pending {
   public:
    Pending(Watch& w, tcp::socket& s) : w_(w) { w_.socket = &s; }
    Pending(Watch& w, tcp::resolver& r) : w_(w) { w_.resolver = &r; }
    ~Pending() {
      w_.socket = nullptr;
      w_.resolver = nullptr;
    }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

   private:
    Watch& w_;
  };

  std::shared_ptr<Watch> watch_ = std::make_shared<Watch>();
  asio::steady_timer timer_;
};

}  // namespace http::client_detail
