#include "lib/http/gzip.h"

#include <memory>
#include <optional>
#include <string>

#include "lib/http/gzip_cache.h"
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
  GzipWriter(ResponseWriter& inner, Compressor& c, GzipCache& cache, bool head)
      : inner_(inner), z_(c.Stream()), cache_(cache), head_(head) {}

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
    if (auto err = co_await Start()) co_return err;
    if (!BodyAllowed()) co_return base::Error();
    if (from_cache_) {
      // The stream went out whole; nothing can follow it.
      if (data.empty()) co_return base::Error();
      co_return base::Error("gzip: write after the end of the stream");
    }
    // Bytes beyond the file make the stream no copy of it.
    if (!data.empty() && !in_file_) keep_.reset();
    co_return co_await Deflate(data, Z_NO_FLUSH);
  }

  // A whole file, as the first thing written, is sent from its compressed
  // copy when there is one, and otherwise compressed and kept.
  asio::awaitable<base::Error> WriteFile(int fd, int64_t offset, int64_t length) override {
    if (auto err = co_await Start()) co_return err;
    if (!BodyAllowed()) co_return base::Error();
    if (started_ || offset != 0 || !cache_.Admits(length)) {
      co_return co_await ResponseWriter::WriteFile(fd, offset, length);
    }
    const auto id = IdentityOf(fd);
    if (!id || id->size != length) co_return co_await ResponseWriter::WriteFile(fd, offset, length);
    if (auto copy = cache_.Find(*id)) {
      started_ = from_cache_ = true;
      co_return co_await inner_.Write(*copy);
    }
    keep_.emplace();
    in_file_ = true;
    auto err = co_await ResponseWriter::WriteFile(fd, offset, length);
    in_file_ = false;
    // A file that changed while it was read is not kept.
    if (err || IdentityOf(fd) != id) {
      keep_.reset();
    } else {
      keep_id_ = *id;
    }
    co_return err;
  }

  asio::awaitable<base::Error> Flush() override {
    keep_.reset();
    if (BodyAllowed() && started_ && !from_cache_) {
      if (auto err = co_await Deflate({}, Z_SYNC_FLUSH)) co_return err;
    }
    co_return co_await inner_.Flush();
  }

  // Ends the gzip stream; an empty stream when nothing was written.
  asio::awaitable<base::Error> Finish() {
    if (auto err = co_await Start()) co_return err;
    if (!BodyAllowed() || from_cache_) co_return base::Error();
    auto err = co_await Deflate({}, Z_FINISH);
    if (!err && keep_ && keep_id_) cache_.Insert(*keep_id_, std::move(*keep_));
    co_return err;
  }

 private:
  // Content-Length never survives compression; the first write commits the
  // headers, as the gzip header would.
  asio::awaitable<base::Error> Start() {
    inner_.Header().erase(bhttp::field::content_length);
    if (!inner_.Written()) {
      if (auto err = co_await inner_.WriteHeaderNow()) co_return err;
    }
    co_return base::Error();
  }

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
        if (keep_) keep_->append(out_.data(), produced);
        if (auto err = co_await inner_.Write(std::string_view(out_.data(), produced))) co_return err;
      }
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_out != 0 && z_.avail_in == 0)) break;
    }
    co_return base::Error();
  }

  static constexpr std::size_t kOutSize = 16 * 1024;
  ResponseWriter& inner_;
  z_stream& z_;
  GzipCache& cache_;
  bool head_;
  bool started_ = false;
  bool from_cache_ = false;
  bool in_file_ = false;
  std::optional<std::string> keep_;  // the stream so far, while it may be kept
  std::optional<FileIdentity> keep_id_;
  std::string out_;
};

Task Compress(CompressorPool& pool, GzipCache& cache, Context& ctx) {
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
  GzipWriter gz(inner, *compressor, cache, ctx.Req().method == "HEAD");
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

HandlerFunc Gzip(GzipOptions options) {
  auto pool = std::make_shared<CompressorPool>(options.level);
  auto cache = std::make_shared<GzipCache>(options.cache_bytes, options.cache_max_file);
  return [pool, cache](Context& ctx) -> Task { return Compress(*pool, *cache, ctx); };
}

}  // namespace http
