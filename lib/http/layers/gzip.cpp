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
  asio::awaitable<void> WriteHeaderNow() override { return inner_.WriteHeaderNow(); }
  bool Failed() const override { return ResponseWriter::Failed() || inner_.Failed(); }
  const base::Error& WriteError() const override { return inner_.WriteError(); }

  // Each kind of body has a coroutine of its own, so that a write costs one.
  asio::awaitable<bool> Write(Body body) override {
    if (plain_) return inner_.Write(body);
    if (body.IsFile()) return SendFile(body);
    return WriteBytes(body);
  }

  asio::awaitable<void> Flush() override {
    if (plain_) {
      co_await inner_.Flush();
      co_return;
    }
    keep_.reset();
    if (BodyAllowed() && started_ && !from_copy_) {
      if (!co_await Deflate({}, Z_SYNC_FLUSH)) co_return;
    }
    co_await inner_.Flush();
  }

  // Ends the gzip stream; an empty stream when nothing was written.
  asio::awaitable<void> Finish() {
    if (plain_ || from_copy_) co_return;
    if (!Acquire()) co_return;
    co_await Start();
    if (!BodyAllowed()) co_return;
    const bool whole = co_await Deflate({}, Z_FINISH);
    if (whole && keep_ && keep_id_) cache_.Insert(*keep_id_, std::move(*keep_));
  }

 private:
  asio::awaitable<bool> WriteBytes(Body body) {
    // A form made at this layer's level is the stream this layer would
    // send: it goes out as it is, in the same pieces.
    const GzipForm* form = body.gzip;
    if (form != nullptr && !started_ && form->level != 0 && form->level == pool_.Level()) {
      co_await Start();
      if (!BodyAllowed()) co_return Failed();
      started_ = from_copy_ = true;
      std::size_t at = 0;
      for (std::size_t n : form->pieces) {
        if (co_await inner_.Write(std::string_view(form->bytes).substr(at, n))) break;
        at += n;
      }
      co_return Failed();
    }
    if (!Acquire()) {
      if (plain_) co_return co_await inner_.Write(body.bytes);
      SetFailed(true);  // no compressor
      co_return true;
    }
    co_await Start();
    if (!BodyAllowed()) co_return Failed();
    if (from_copy_) {
      // The stream went out whole; nothing can follow it.
      if (!body.bytes.empty()) SetFailed(true);
      co_return Failed();
    }
    // Bytes beyond the file make the stream no copy of it.
    if (!body.bytes.empty() && !in_file_) keep_.reset();
    co_await Deflate(body.bytes, Z_NO_FLUSH);
    co_return Failed();
  }

  // A whole file, as the first thing written, is sent from its compressed
  // copy when there is one, and otherwise compressed and kept. The identity
  // the file service found, when it gives one, spares asking the kernel
  // again.
  asio::awaitable<bool> SendFile(Body body) {
    const int fd = body.fd;
    const FileRegion span = body.span;
    co_await Start();
    if (!BodyAllowed()) co_return Failed();
    if (started_ || span.offset != 0 || !cache_.Admits(span.length)) {
      co_await CopyFile(fd, span);
      co_return Failed();
    }
    const auto id = body.id != nullptr ? std::optional<FileIdentity>(*body.id) : IdentityOf(fd);
    if (!id || id->size != span.length) {
      co_await CopyFile(fd, span);
      co_return Failed();
    }
    if (auto copy = cache_.Find(*id)) {
      started_ = from_copy_ = true;
      if (copy->Fd() < 0) {
        co_await inner_.Write(copy->Memory());
      } else {
        // `copy` keeps the memory file open until it has gone out.
        co_await inner_.Write(Body::FileEnd(copy->Fd(), copy->Body(), copy->Chunked()));
      }
      co_return Failed();
    }
    keep_.emplace();
    in_file_ = true;
    const bool whole = co_await CopyFile(fd, span);
    in_file_ = false;
    // A file that changed while it was read is not kept.
    if (!whole || IdentityOf(fd) != id) {
      keep_.reset();
    } else {
      keep_id_ = *id;
    }
    co_return Failed();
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
  asio::awaitable<void> Start() {
    inner_.Header().erase(bhttp::field::content_length);
    if (!inner_.Written()) co_await inner_.WriteHeaderNow();
  }

  // HEAD answers and no-body statuses carry no stream at all.
  bool BodyAllowed() const {
    const int s = inner_.Status();
    return !head_ && !(s < 200 || s == 204 || s == 304);
  }

  // Compresses `data` into the writer behind; false when that failed, or
  // the writer behind did.
  asio::awaitable<bool> Deflate(std::string_view data, int flush) {
    started_ = true;
    if (inner_.WriteError()) co_return false;
    if (!compressor_) {
      SetFailed(true);
      co_return false;
    }
    z_stream& z = compressor_->Stream();
    SetInput(z, data);
    for (;;) {
      const DeflateRound r = Deflate1(z, flush, out_);
      if (r.failed) {
        SetFailed(true);
        co_return false;
      }
      if (r.produced > 0) {
        if (keep_) keep_->append(out_.data(), r.produced);
        if (co_await inner_.Write(std::string_view(out_.data(), r.produced))) co_return false;
      }
      if (r.done) break;
    }
    co_return true;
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
  co_await gz.Finish();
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
