#include "lib/http/gzip.h"

#include <memory>
#include <string>

#include "lib/http/gzip_pool.h"
#include "lib/http/mime.h"

namespace http {

namespace {

namespace bhttp = beast::http;

bool Contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

bool ShouldCompress(const Request& req) {
  if (!Contains(req.Header("Accept-Encoding"), "gzip")) return false;
  if (Contains(req.Header("Connection"), "Upgrade")) return false;
  if (Contains(req.Header("Accept"), "text/event-stream")) return false;
  const std::string_view ext = Extension(req.path);
  return ext != ".png" && ext != ".gif" && ext != ".jpeg" && ext != ".jpg";
}

// Sends every body byte through the compressor to the writer behind it.
class GzipWriter final : public ResponseWriter {
 public:
  GzipWriter(ResponseWriter& inner, Compressor& c, bool head) : inner_(inner), z_(c.Stream()), head_(head) {}

  beast::http::fields& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    inner_.Header().erase(bhttp::field::content_length);
    inner_.WriteHeader(status);
  }
  int Status() const override { return inner_.Status(); }
  bool Written() const override { return inner_.Written(); }
  int64_t Size() const override { return inner_.Size(); }
  asio::awaitable<base::Error> WriteHeaderNow() override { return inner_.WriteHeaderNow(); }
  const base::Error& WriteError() const override { return inner_.WriteError(); }

  asio::awaitable<base::Error> Write(std::string_view data) override {
    inner_.Header().erase(bhttp::field::content_length);
    // The first write commits the headers, as the gzip header would.
    if (!inner_.Written()) {
      if (auto err = co_await inner_.WriteHeaderNow()) co_return err;
    }
    if (!BodyAllowed()) co_return base::Error();
    co_return co_await Deflate(data, Z_NO_FLUSH);
  }

  asio::awaitable<base::Error> Flush() override {
    if (BodyAllowed() && started_) {
      if (auto err = co_await Deflate({}, Z_SYNC_FLUSH)) co_return err;
    }
    co_return co_await inner_.Flush();
  }

  // Ends the gzip stream; an empty stream when nothing was written.
  asio::awaitable<base::Error> Finish() {
    inner_.Header().erase(bhttp::field::content_length);
    if (!inner_.Written()) {
      if (auto err = co_await inner_.WriteHeaderNow()) co_return err;
    }
    if (!BodyAllowed()) co_return base::Error();
    co_return co_await Deflate({}, Z_FINISH);
  }

 private:
  // HEAD answers and no-body statuses carry no stream at all.
  bool BodyAllowed() const {
    const int s = inner_.Status();
    return !head_ && !(s < 200 || s == 204 || s == 304);
  }

  asio::awaitable<base::Error> Deflate(std::string_view data, int flush) {
    started_ = true;
    if (inner_.WriteError()) co_return inner_.WriteError();
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    out_.resize(kOutSize);
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(out_.data());
      z_.avail_out = static_cast<uInt>(out_.size());
      int rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) co_return base::Error("gzip: deflate failed");
      const std::size_t produced = out_.size() - z_.avail_out;
      if (produced > 0) {
        if (auto err = co_await inner_.Write(std::string_view(out_.data(), produced))) co_return err;
      }
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_out != 0 && z_.avail_in == 0)) break;
    }
    co_return base::Error();
  }

  static constexpr std::size_t kOutSize = 16 * 1024;
  ResponseWriter& inner_;
  z_stream& z_;
  bool head_;
  bool started_ = false;
  std::string out_;
};

Task Compress(CompressorPool& pool, Context& ctx) {
  if (!ShouldCompress(ctx.Req())) {
    co_await ctx.Next();
    co_return;
  }
  auto compressor = pool.Get();
  if (!compressor) {
    // Out of memory for a compressor: the answer goes out as it is.
    co_await ctx.Next();
    co_return;
  }
  ResponseWriter& inner = ctx.Writer();
  inner.Header().set(bhttp::field::content_encoding, "gzip");
  inner.Header().set(bhttp::field::vary, "Accept-Encoding");
  GzipWriter gz(inner, *compressor, ctx.Req().method == "HEAD");
  ctx.SetWriter(&gz);
  try {
    co_await ctx.Next();
  } catch (...) {
    // The recovery layer answers; the encoding is not ours to promise then.
    ctx.SetWriter(&inner);
    if (!inner.Written()) {
      inner.Header().erase(bhttp::field::content_encoding);
      inner.Header().erase(bhttp::field::vary);
    }
    pool.Put(std::move(compressor));
    throw;
  }
  co_await gz.Finish();
  ctx.SetWriter(&inner);
  pool.Put(std::move(compressor));
}

}  // namespace

HandlerFunc Gzip(int level) {
  auto pool = std::make_shared<CompressorPool>(level);
  return [pool](Context& ctx) -> Task { return Compress(*pool, ctx); };
}

}  // namespace http
