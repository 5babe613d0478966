#include "lib/base/fd.h"
#include "lib/http/access_log.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "lib/http/log_format.h"

namespace http {

namespace {

// Sits in front of the response for the rest of the chain and remembers a
// status set after the headers went out (a failure that is turned into a 500
// too late for the wire still shows as 500 in the log).
class StatusWatch final : public ResponseWriter {
 public:
  explicit StatusWatch(ResponseWriter& inner) : inner_(inner) {}

  beast::http::fields& Header() override { return inner_.Header(); }
  void SetHeaders(const HeaderBlock& block) override { inner_.SetHeaders(block); }
  void WriteHeader(int status) override {
    if (inner_.Written()) late_status_ = status;
    inner_.WriteHeader(status);
  }
  int Status() const override { return late_status_ != 0 ? late_status_ : inner_.Status(); }
  bool Written() const override { return inner_.Written(); }
  int64_t Size() const override { return inner_.Size(); }
  asio::awaitable<base::Error> WriteHeaderNow() override { return inner_.WriteHeaderNow(); }
  asio::awaitable<base::Error> Write(std::string_view data) override { return inner_.Write(data); }
  asio::awaitable<base::Error> Flush() override { return inner_.Flush(); }
  asio::awaitable<base::Error> WriteFile(int fd, int64_t offset, int64_t length) override {
    return inner_.WriteFile(fd, offset, length);
  }
  asio::awaitable<base::Error> WriteFileLast(int fd, FileRegion body, FileRegion chunked) override {
    return inner_.WriteFileLast(fd, body, chunked);
  }
  asio::awaitable<base::Error> WriteWholeFile(int fd, const FileIdentity& id) override {
    return inner_.WriteWholeFile(fd, id);
  }
  const base::Error& WriteError() const override { return inner_.WriteError(); }

 private:
  ResponseWriter& inner_;
  int late_status_ = 0;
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
  return PassingLayer([options](Context& ctx) -> Task {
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
    base::WriteAll(options.fd, FormatAccessLine(entry, options.colour));
  });
}

}  // namespace http
