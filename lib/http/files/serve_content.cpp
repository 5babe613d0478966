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
  co_await w.Write(body);
}

namespace {

// The type of the file's content, set on the answer unless a layer set one:
// by the name's extension, or else by the first bytes.
std::string ContentType(ResponseWriter& w, const FileInfo& file) {
  if (auto it = w.Header().find(bhttp::field::content_type); it != w.Header().end()) {
    return std::string(it->value());
  }
  std::string ctype = TypeByExtension(Extension(file.name));
  if (ctype.empty()) {
    char head[512];
    ssize_t n;
    do {
      n = ::pread(file.fd, head, sizeof head, 0);
    } while (n < 0 && errno == EINTR);
    ctype = DetectContentType(std::string_view(head, n > 0 ? static_cast<std::size_t>(n) : 0));
  }
  SetHeader(w, bhttp::field::content_type, ctype);
  return ctype;
}

// What the answer sends of the file: the status, the body's length, and for
// several ranges the boundary and the head of each part.
struct Parts {
  int status = 200;
  int64_t send_size = 0;
  std::string boundary;
  std::vector<std::string> heads;
};

// Plans the answer for `ranges` (none: the whole file) and sets the headers
// that describe it.
Parts PlanParts(ResponseWriter& w, const std::vector<ByteRange>& ranges, int64_t size, const std::string& ctype) {
  Parts out;
  out.send_size = size;
  if (ranges.size() == 1) {
    out.status = 206;
    out.send_size = ranges[0].length;
    SetHeader(w, bhttp::field::content_range, ranges[0].ContentRange(size));
  } else if (ranges.size() > 1) {
    out.status = 206;
    out.boundary = RandomBoundary();
    out.send_size = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      std::string head = i == 0 ? "--" : "\r\n--";
      head += out.boundary + "\r\nContent-Range: " + ranges[i].ContentRange(size) + "\r\nContent-Type: " + ctype +
              "\r\n\r\n";
      out.send_size += static_cast<int64_t>(head.size()) + ranges[i].length;
      out.heads.push_back(std::move(head));
    }
    out.send_size += static_cast<int64_t>(out.boundary.size()) + 8;  // "\r\n--" boundary "--\r\n"
    SetHeader(w, bhttp::field::content_type, "multipart/byteranges; boundary=" + out.boundary);
  }
  return out;
}

// The parts of a multipart answer, each a head and its range of the file.
// A read or write failure stops it.
Task WriteParts(ResponseWriter& w, int fd, const std::vector<ByteRange>& ranges, const Parts& parts) {
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    co_await w.Write(parts.heads[i]);
    if (!w.Failed()) co_await w.Write(Body::File(fd, {ranges[i].start, ranges[i].length}));
    if (w.Failed()) co_return;
  }
  co_await w.Write("\r\n--" + parts.boundary + "--\r\n");
}

}  // namespace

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
  const std::string ctype = ContentType(w, file);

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

  const Parts parts = PlanParts(w, rr.ranges, size, ctype);
  SetHeader(w, bhttp::field::accept_ranges, "bytes");
  w.SetContentLength(parts.send_size);
  w.WriteHeader(parts.status);
  if (req.method == "HEAD") co_return;

  // A read or write failure stops the answer: it is already under way, so
  // the connection's handling of a short body is all that is left.
  if (rr.ranges.empty()) {
    const bool known = file.identity != nullptr && file.identity->size == size;
    co_await w.Write(Body::File(file.fd, {0, size}, known ? file.identity : nullptr));
  } else if (rr.ranges.size() == 1) {
    co_await w.Write(Body::File(file.fd, {rr.ranges[0].start, rr.ranges[0].length}));
  } else {
    co_await WriteParts(w, file.fd, rr.ranges, parts);
  }
}

}  // namespace http
