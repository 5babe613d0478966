#include "lib/http/files/serve_content.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/strings.h"
#include "lib/http/files/conditional.h"
#include "lib/http/server/http_date.h"
#include "lib/http/files/mime.h"
#include "lib/http/files/ranges.h"

namespace http {

namespace {

namespace bhttp = beast::http;

void SetHeader(ResponseWriter& w, bhttp::field f, std::string_view v) {
  w.Header().set(f, beast::string_view(v.data(), v.size()));
}

std::string RandomBoundary() {
  unsigned char bytes[30];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof bytes) {
    // Without the kernel's generator the boundary need only be unlikely.
    uint64_t x = static_cast<uint64_t>(::getpid()) * uint64_t{0x9E3779B97F4A7C15} ^ reinterpret_cast<uintptr_t>(&got);
    for (auto& b : bytes) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      b = static_cast<unsigned char>(x);
    }
  }
  return base::HexLower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace

void SetLastModified(ResponseWriter& w, int64_t mtime) {
  if (mtime == 0) return;
  // The same file is asked for again and again: its date is formatted once.
  thread_local int64_t cached = 0;
  thread_local std::string text;
  if (mtime != cached) {
    text.clear();
    AppendHTTPDate(text, mtime);
    cached = mtime;
  }
  SetHeader(w, bhttp::field::last_modified, text);
}

void WriteNotModified(ResponseWriter& w) {
  auto& h = w.Header();
  h.erase(bhttp::field::content_type);
  h.erase(bhttp::field::content_length);
  h.erase(bhttp::field::content_encoding);
  w.WriteHeader(304);
}

Task WriteError(Context& ctx, int status, std::string_view text) {
  ResponseWriter& w = ctx.Writer();
  w.Header().erase(bhttp::field::content_length);
  SetHeader(w, bhttp::field::content_type, "text/plain; charset=utf-8");
  w.Header().set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  (void)co_await w.Write(body);  // the writer keeps the error; the layers before us see it
}

Task ServeContent(Context& ctx, const FileInfo& file) {
  ResponseWriter& w = ctx.Writer();
  const Request& req = ctx.Req();
  SetLastModified(w, file.mtime);
  const Preconditions pre = EvaluatePreconditions(req, file.mtime);
  if (pre.status == 304) {
    WriteNotModified(w);
    co_return;
  }
  if (pre.status != 0) {
    w.WriteHeader(pre.status);
    co_return;
  }

  std::string ctype;
  if (auto it = w.Header().find(bhttp::field::content_type); it != w.Header().end()) {
    ctype = std::string(it->value());
  } else {
    ctype = TypeByExtension(Extension(file.name));
    if (ctype.empty()) {
      char head[512];
      ssize_t n;
      do {
        n = ::pread(file.fd, head, sizeof head, 0);
      } while (n < 0 && errno == EINTR);
      ctype = DetectContentType(std::string_view(head, n > 0 ? static_cast<std::size_t>(n) : 0));
    }
    SetHeader(w, bhttp::field::content_type, ctype);
  }

  const int64_t size = file.size;
  RangeResult rr = ParseRange(pre.use_range ? req.Header("Range") : std::string_view(), size);
  if (rr.kind == RangeResult::kNoOverlap && size == 0) {
    // Some clients put a Range on every request; an empty file is simply empty.
    rr = RangeResult{};
  } else if (rr.kind == RangeResult::kNoOverlap) {
    SetHeader(w, bhttp::field::content_range, "bytes */" + std::to_string(size));
    co_await WriteError(ctx, 416, "invalid range: failed to overlap");
    co_return;
  } else if (rr.kind == RangeResult::kInvalid) {
    co_await WriteError(ctx, 416, "invalid range");
    co_return;
  }
  int64_t sum = 0;
  for (const ByteRange& r : rr.ranges) sum += r.length;
  // Asking for more than the whole file in pieces is a broken or hostile
  // client; it gets the file once.
  if (sum > size) rr.ranges.clear();

  int status = 200;
  int64_t send_size = size;
  std::string boundary;
  std::vector<std::string> part_heads;
  if (rr.ranges.size() == 1) {
    status = 206;
    send_size = rr.ranges[0].length;
    SetHeader(w, bhttp::field::content_range, rr.ranges[0].ContentRange(size));
  } else if (rr.ranges.size() > 1) {
    status = 206;
    boundary = RandomBoundary();
    send_size = 0;
    for (std::size_t i = 0; i < rr.ranges.size(); ++i) {
      std::string head = i == 0 ? "--" : "\r\n--";
      head += boundary + "\r\nContent-Range: " + rr.ranges[i].ContentRange(size) + "\r\nContent-Type: " + ctype +
              "\r\n\r\n";
      send_size += static_cast<int64_t>(head.size()) + rr.ranges[i].length;
      part_heads.push_back(std::move(head));
    }
    send_size += static_cast<int64_t>(boundary.size()) + 8;  // "\r\n--" boundary "--\r\n"
    SetHeader(w, bhttp::field::content_type, "multipart/byteranges; boundary=" + boundary);
  }
  SetHeader(w, bhttp::field::accept_ranges, "bytes");
  w.SetContentLength(send_size);
  w.WriteHeader(status);
  if (req.method == "HEAD") co_return;

  // A read or write failure stops the answer: it is already under way, so
  // the connection's handling of a short body is all that is left. The
  // writer keeps the error; the layers before us see it.
  if (rr.ranges.empty() && file.identity != nullptr && file.identity->size == size) {
    (void)co_await w.WriteWholeFile(file.fd, *file.identity);
  } else if (rr.ranges.empty()) {
    (void)co_await w.WriteFile(file.fd, 0, size);
  } else if (rr.ranges.size() == 1) {
    (void)co_await w.WriteFile(file.fd, rr.ranges[0].start, rr.ranges[0].length);
  } else {
    for (std::size_t i = 0; i < rr.ranges.size(); ++i) {
      if (co_await w.Write(part_heads[i])) co_return;
      if (co_await w.WriteFile(file.fd, rr.ranges[i].start, rr.ranges[i].length)) co_return;
    }
    (void)co_await w.Write("\r\n--" + boundary + "--\r\n");
  }
}

}  // namespace http
