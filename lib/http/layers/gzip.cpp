#include "lib/http/layers/gzip.h"

#include <memory>
#include <optional>
#include <string>

#include "lib/http/layers/gzip_cache.h"
#include "lib/http/layers/gzip_pool.h"
#include "lib/http/files/mime.h"

namespace http {

namespace {

namespace bhttp = beast::http;

bool Contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

bool ShouldCompress(const Request& req) {
  // The first value of each header, found in one walk over the headers.
  std::string_view accept_encoding, connection, accept;
  for (const auto& f : req.headers) {
    std::string_view* slot = nullptr;
    switch (f.name()) {
      case bhttp::field::accept_encoding: slot = &accept_encoding; break;
      case bhttp::field::connection: slot = &connection; break;
      case bhttp::field::accept: slot = &accept; break;
      default: continue;
    }
    if (slot->data() == nullptr) *slot = std::string_view(f.value().data(), f.value().size());
  }
  if (!Contains(accept_encoding, "gzip")) return false;
  if (Contains(connection, "Upgrade")) return false;
  if (Contains(accept, "text/event-stream")) return false;
  const std::string_view ext = Extension(req.path);
  return ext != ".png" && ext != ".gif" && ext != ".jpeg" && ext != ".jpg";
}

// The output of deflate is written in pieces of at most this size: each time
// the buffer fills, and when a call is done.
constexpr std::size_t kOutSize = 16 * 1024;

// One round of a deflate call whose input is set: fills `out` (kOutSize
// bytes) as far as deflate goes. The layer and MakeGzipForm both go through
// it, so a form made ahead of time has exactly the layer's bytes and pieces.
struct DeflateRound {
  std::size_t produced = 0;
  bool done = false;
  bool failed = false;
};

DeflateRound Deflate1(z_stream& z, int flush, std::string& out) {
  out.resize(kOutSize);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, flush);
  DeflateRound r;
  r.failed = rc == Z_STREAM_ERROR;
  r.produced = out.size() - z.avail_out;
  r.done = flush == Z_FINISH ? rc == Z_STREAM_END : (z.avail_out != 0 && z.avail_in == 0);
  return r;
}

void SetInput(z_stream& z, std::string_view data) {
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
}

// Sends every body byte through the compressor to the writer behind it. The
// compressor is taken from the pool only when something is compressed: an
// answer sent from a kept copy or a form made ahead of time needs none.
class GzipWriter final : public ResponseWriter {
 public:
  GzipWriter(ResponseWriter& inner, CompressorPool& pool, GzipCache& cache, bool head)
      : inner_(inner), pool_(pool), cache_(cache), head_(head) {}

  ~GzipWriter() override { pool_.Put(std::move(compressor_)); }

  Fields& Header() override { return inner_.Header(); }
  void SetHeaders(const HeaderBlock& block) override { inner_.SetHeaders(block); }
  // The length of the uncompressed body would be deleted on the status
  // write anyway: it is not set at all.
  void SetContentLength(int64_t length) override {
    if (plain_) inner_.SetContentLength(length);
  }
  void WriteHeader(int status) override {
    if (!plain_) inner_.Header().erase(bhttp::field::content_length);
    inner_.WriteHeader(status);
  }
  int Status() const override { return inner_.Status(); }
  bool Written() const override { return inner_.Written(); }
  int64_t Size() const override { return inner_.Size(); }
  asio::awaitable<base::Error> WriteHeaderNow() override { return inner_.WriteHeaderNow(); }
  const base::Error& WriteError() const override { return inner_.WriteError(); }

  asio::awaitable<base::Error> Write(std::string_view data) override {
    if (plain_) co_return co_await inner_.Write(data);
    if (!Acquire()) {
      if (plain_) co_return co_await inner_.Write(data);
      co_return base::Error("gzip: no compressor");
    }
    if (auto err = co_await Start()) co_return err;
    if (!BodyAllowed()) co_return base::Error();
    if (from_copy_) {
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
    return SendFile(fd, offset, length, std::nullopt);
  }

  // The identity the file service found spares asking the kernel again.
  asio::awaitable<base::Error> WriteWholeFile(int fd, const FileIdentity& id) override {
    if (plain_) return inner_.WriteWholeFile(fd, id);
    return SendFile(fd, 0, id.size, id);
  }

  asio::awaitable<base::Error> WriteFileLast(int fd, FileRegion body, FileRegion chunked) override {
    if (plain_) co_return co_await inner_.WriteFileLast(fd, body, chunked);
    co_return co_await WriteFile(fd, body.offset, body.length);
  }

  // A form made at this layer's level is the stream this layer would send:
  // it goes out as it is, in the same pieces.
  asio::awaitable<base::Error> WriteWithGzip(std::string_view body, const GzipForm& gzip) override {
    if (plain_ || started_ || gzip.level == 0 || gzip.level != pool_.Level()) co_return co_await Write(body);
    if (auto err = co_await Start()) co_return err;
    if (!BodyAllowed()) co_return base::Error();
    started_ = from_copy_ = true;
    std::size_t at = 0;
    for (std::size_t n : gzip.pieces) {
      if (auto err = co_await inner_.Write(std::string_view(gzip.bytes).substr(at, n))) co_return err;
      at += n;
    }
    co_return base::Error();
  }

  asio::awaitable<base::Error> Flush() override {
    if (plain_) co_return co_await inner_.Flush();
    keep_.reset();
    if (BodyAllowed() && started_ && !from_copy_) {
      if (auto err = co_await Deflate({}, Z_SYNC_FLUSH)) co_return err;
    }
    co_return co_await inner_.Flush();
  }

  // Ends the gzip stream; an empty stream when nothing was written.
  asio::awaitable<base::Error> Finish() {
    if (plain_ || from_copy_) co_return base::Error();
    if (!Acquire()) co_return base::Error();
    if (auto err = co_await Start()) co_return err;
    if (!BodyAllowed()) co_return base::Error();
    auto err = co_await Deflate({}, Z_FINISH);
    if (!err && keep_ && keep_id_) cache_.Insert(*keep_id_, std::move(*keep_));
    co_return err;
  }

 private:
  // A whole file, as the first thing written, is sent from its compressed
  // copy when there is one, and otherwise compressed and kept. `known` is
  // the file's identity when the caller has it.
  asio::awaitable<base::Error> SendFile(int fd, int64_t offset, int64_t length, std::optional<FileIdentity> known) {
    if (plain_) co_return co_await inner_.WriteFile(fd, offset, length);
    if (auto err = co_await Start()) co_return err;
    if (!BodyAllowed()) co_return base::Error();
    if (started_ || offset != 0 || !cache_.Admits(length)) {
      co_return co_await ResponseWriter::WriteFile(fd, offset, length);
    }
    const auto id = known ? known : IdentityOf(fd);
    if (!id || id->size != length) co_return co_await ResponseWriter::WriteFile(fd, offset, length);
    if (auto copy = cache_.Find(*id)) {
      started_ = from_copy_ = true;
      if (copy->Fd() < 0) co_return co_await inner_.Write(copy->Memory());
      // `copy` keeps the memory file open until it has gone out.
      co_return co_await inner_.WriteFileLast(copy->Fd(), copy->Body(), copy->Chunked());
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

  // A compressor for the stream; false when the answer goes out as it is
  // instead, which is only possible while the headers are not committed.
  bool Acquire() {
    if (compressor_ || from_copy_ || !BodyAllowed()) return true;  // nothing (more) to compress
    compressor_ = pool_.Get();
    if (compressor_) return true;
    if (!inner_.Written()) {
      // Out of memory for a compressor: the answer goes out as it is.
      inner_.Header().erase(bhttp::field::content_encoding);
      inner_.Header().erase(bhttp::field::vary);
      plain_ = true;
    }
    return false;
  }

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
    if (!compressor_) co_return base::Error("gzip: no compressor");
    z_stream& z = compressor_->Stream();
    SetInput(z, data);
    for (;;) {
      const DeflateRound r = Deflate1(z, flush, out_);
      if (r.failed) co_return base::Error("gzip: deflate failed");
      if (r.produced > 0) {
        if (keep_) keep_->append(out_.data(), r.produced);
        if (auto err = co_await inner_.Write(std::string_view(out_.data(), r.produced))) co_return err;
      }
      if (r.done) break;
    }
    co_return base::Error();
  }

  ResponseWriter& inner_;
  CompressorPool& pool_;
  GzipCache& cache_;
  std::unique_ptr<Compressor> compressor_;
  bool head_;
  bool plain_ = false;      // no compressor could be had: nothing is compressed
  bool started_ = false;
  bool from_copy_ = false;  // the stream went out whole from a copy or a form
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
  ResponseWriter& inner = ctx.Writer();
  inner.Header().set(bhttp::field::content_encoding, "gzip");
  inner.Header().set(bhttp::field::vary, "Accept-Encoding");
  // The writer gives its compressor back to the pool on every way out.
  GzipWriter gz(inner, pool, cache, ctx.Req().method == "HEAD");
  WriterScope scope(ctx, gz);
  try {
    co_await ctx.Next();
  } catch (...) {
    // The recovery layer answers; the encoding is not ours to promise then.
    if (!inner.Written()) {
      inner.Header().erase(bhttp::field::content_encoding);
      inner.Header().erase(bhttp::field::vary);
    }
    throw;
  }
  (void)co_await gz.Finish();  // the writer keeps the error; the layers before us see it
}

}  // namespace

HandlerFunc Gzip(GzipOptions options) {
  auto pool = std::make_shared<CompressorPool>(options.level);
  auto cache = std::make_shared<GzipCache>(options.cache_bytes, options.cache_max_file);
  return PassingLayer([pool, cache](Context& ctx) -> Task { return Compress(*pool, *cache, ctx); });
}

GzipForm MakeGzipForm(std::string_view body, int level) {
  GzipForm form;
  Compressor c(level);
  if (!c.Ok()) return form;
  // As the layer does for a body written at once: the body, then the end.
  std::string out;
  z_stream& z = c.Stream();
  for (auto [data, flush] : {std::pair<std::string_view, int>{body, Z_NO_FLUSH}, {{}, Z_FINISH}}) {
    SetInput(z, data);
    for (;;) {
      const DeflateRound r = Deflate1(z, flush, out);
      if (r.failed) return GzipForm();
      if (r.produced > 0) {
        form.bytes.append(out.data(), r.produced);
        form.pieces.push_back(r.produced);
      }
      if (r.done) break;
    }
  }
  form.level = level;
  return form;
}

}  // namespace http
