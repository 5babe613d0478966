#include "lib/http/server/heap_trim.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <array>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>

namespace http {

namespace {

namespace asio = boost::asio;

// Lives and dies with its I/O context, like the timer it owns; only that
// context's thread touches it.
class TrimService final : public asio::execution_context::service {
 public:
  using key_type = TrimService;
  static inline asio::execution_context::id id;

  explicit TrimService(asio::execution_context& owner) : service(owner) {}

  void Opened(const asio::any_io_executor& executor) {
    if (!timer_) timer_.emplace(executor);
    ++open_;
    if (open_ > peak_) peak_ = open_;
    if (open_ > high_since_armed_) high_since_armed_ = open_;
    // A lone connection needs no batch: the first answer after a start
    // does not wait for 64 sockets, and the batch comes when connections
    // begin to overlap.
    if (open_ > reserved_ && open_ > 1) Reserve(executor);
  }

  void Closed() {
    --open_;
    if (!armed_ && Dropped()) Arm();
  }

 private:
  void shutdown() override { timer_.reset(); }

  bool Dropped() const { return peak_ - open_ >= kTrimDrop; }

  // Waits for the count to stay low; a trickle of new connections meanwhile
  // is no reason to wait longer, a new burst is.
  void Arm() {
    if (!timer_) return;
    armed_ = true;
    armed_open_ = high_since_armed_ = open_;
    timer_->expires_after(kTrimQuiet);
    timer_->async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      armed_ = false;
      if (!Dropped()) return;
      if (high_since_armed_ - armed_open_ >= kTrimDrop) {
        Arm();  // the end of the new burst is what to wait for
        return;
      }
      TrimHeap();
      peak_ = open_;
    });
  }

  // The reactor keeps a small record for every socket that was ever open
  // at the same time as the others, for good, and makes one when a socket
  // opens and none is free. Made one by one, between each connection's own
  // memory, those records would pin a page of the heap apiece once the
  // connections are gone, and no trim could give those pages back. Opening
  // and closing a batch of sockets ahead of need makes the records side by
  // side; the connections that follow reuse them.
  void Reserve(const asio::any_io_executor& executor) {
    std::array<std::optional<asio::ip::tcp::socket>, kReserveBatch> batch;
    int made = 0;
    for (auto& s : batch) {
      boost::system::error_code ec;
      s.emplace(executor);
      if (s->open(asio::ip::tcp::v4(), ec)) break;  // out of descriptors: the records can wait
      ++made;
    }
    reserved_ = open_ + made;
  }

  static constexpr int kReserveBatch = 64;

  std::optional<asio::steady_timer> timer_;
  int reserved_ = 0;  // connections the reactor has records for
  int open_ = 0;
  int peak_ = 0;  // the most connections open since the last trim
  bool armed_ = false;
  int armed_open_ = 0;        // connections open when the timer was set
  int high_since_armed_ = 0;  // the most open since then
};

TrimService& ServiceOf(const asio::any_io_executor& executor) {
  return asio::use_service<TrimService>(asio::query(executor, asio::execution::context));
}

}  // namespace

void ConnectionOpened(const asio::any_io_executor& executor) { ServiceOf(executor).Opened(executor); }

void ConnectionClosed(const asio::any_io_executor& executor) { ServiceOf(executor).Closed(); }

void TrimHeap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace http
