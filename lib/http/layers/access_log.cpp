#include "lib/base/fd.h"
#include "lib/http/layers/access_log.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "lib/http/layers/log_format.h"

namespace http {

namespace {

// Sits in front of the response for the rest of the chain and remembers a
// status set after the headers went out (a failure that is turned into a 500
// too late for the wire still shows as 500 in the log).
class StatusWatch final : public ResponseWriter {
 public:
  explicit StatusWatch(ResponseWriter& inner) : inner_(inner) {}

  Fields& Header() override { return inner_.Header(); }
  void SetHeaders(const HeaderBlock& block) override { inner_.SetHeaders(block); }
  void SetContentLength(int64_t length) override { inner_.SetContentLength(length); }
  void WriteHeader(int status) override {
    if (inner_.Written()) late_status_ = status;
    inner_.WriteHeader(status);
  }
  int Status() const override { return late_status_ != 0 ? late_status_ : inner_.Status(); }
  bool Written() const override { return inner_.Written(); }
  int64_t Size() const override { return inner_.Size(); }
  asio::awaitable<void> WriteHeaderNow() override { return inner_.WriteHeaderNow(); }
  asio::awaitable<bool> Write(Body body) override { return inner_.Write(body); }
  asio::awaitable<void> Flush() override { return inner_.Flush(); }
  bool Failed() const override { return inner_.Failed(); }
  const base::Error& WriteError() const override { return inner_.WriteError(); }

 private:
  ResponseWriter& inner_;
  int late_status_ = 0;
};

// Lines wait here until the connections that are ready in this turn of the
// event loop have been served, and then go out in one write: a write of its
// own for every request costs the server about a tenth of its time on small
// answers. The wait is that turn only; a big batch goes out at once, and
// what is left when the layer goes is written then.
class LineBatch {
 public:
  explicit LineBatch(int fd) : fd_(fd) {}
  LineBatch(const LineBatch&) = delete;
  LineBatch& operator=(const LineBatch&) = delete;
  ~LineBatch() { Write(); }

  // Adds a line; true when the caller is to arrange a Flush.
  bool Add(std::string_view line) {
    std::lock_guard lock(mu_);
    pending_.append(line);
    if (pending_.size() >= kFull) WriteLocked();
    if (flush_due_) return false;
    flush_due_ = true;
    return true;
  }

  void Flush() {
    std::lock_guard lock(mu_);
    flush_due_ = false;
    WriteLocked();
  }

 private:
  static constexpr std::size_t kFull = 32 * 1024;

  void Write() {
    std::lock_guard lock(mu_);
    WriteLocked();
  }

  void WriteLocked() {
    if (pending_.empty()) return;
    base::WriteAll(fd_, pending_);
    pending_.clear();
  }

  const int fd_;
  std::mutex mu_;
  std::string pending_;
  bool flush_due_ = false;
};

}  // namespace

bool ColoursWanted(int fd) {
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
  return ::isatty(fd) == 1;
}

HandlerFunc AccessLog() {
  return AccessLog(AccessLogOptions{STDOUT_FILENO, ColoursWanted(STDOUT_FILENO)});
}

HandlerFunc AccessLog(AccessLogOptions options) {
  auto batch = std::make_shared<LineBatch>(options.fd);
  return PassingLayer([options, batch](Context& ctx) -> Task {
    const auto executor = co_await asio::this_coro::executor;
    // What the request asked for, before any later layer can touch it.
    std::string path = ctx.Req().path;
    if (!ctx.Req().raw_query.empty()) path.append("?").append(ctx.Req().raw_query);

    StatusWatch watch(ctx.Writer());
    {
      // A failure passes through only without a recovery layer behind this
      // one; the writer is put back either way.
      WriterScope scope(ctx, watch);
      co_await ctx.Next();
    }

    const auto now = std::chrono::system_clock::now();
    AccessLogEntry entry;
    entry.when = std::chrono::system_clock::to_time_t(now);
    entry.status = watch.Status();
    entry.latency = LogLatency(std::chrono::steady_clock::now() - ctx.Start());
    entry.client_ip = ctx.ClientIP();
    entry.method = ctx.Req().method;
    entry.path = std::move(path);
    entry.errors = ctx.Errors();
    if (batch->Add(FormatAccessLine(entry, options.colour))) asio::post(executor, [batch] { batch->Flush(); });
  });
}

}  // namespace http
