#include "lib/http/server/request_head.h"

#include <boost/beast/http/error.hpp>
#include <boost/range/iterator_range.hpp>
#include <utility>

#include "lib/base/strings.h"
#include "lib/http/server/host_header.h"
#include "lib/http/server/url.h"

namespace http {

namespace {

namespace bhttp = beast::http;

constexpr std::string_view kBadRequest = "400 Bad Request";

// A target the server can route: origin form ("/a?b"), absolute form
// ("http://host/a?b"), or any form for CONNECT, whose target names a host.
bool RoutableTarget(std::string_view method, std::string_view target) {
  if (target.empty()) return false;
  if (target.front() == '/' || method == "CONNECT") return true;
  const auto colon = target.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const char ch = target[i];
    const bool alpha = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    if (!alpha && (i == 0 || !((ch >= '0' && ch <= '9') || ch == '+' || ch == '-' || ch == '.'))) return false;
  }
  return true;
}

BodyFraming CheckFraming(const Fields& headers, unsigned version) {
  int chunked = 0, codings = 0;
  bool present = false;
  for (const auto& field : boost::make_iterator_range(headers.equal_range(bhttp::field::transfer_encoding))) {
    present = true;
    for (std::string_view item : base::Split(std::string_view(field.value().data(), field.value().size()), ',')) {
      item = base::TrimSpace(item);
      if (item.empty()) continue;
      ++codings;
      if (!base::EqualFoldASCII(item, "chunked")) return BodyFraming::kUnsupported;
      ++chunked;
    }
  }
  if (!present) return BodyFraming::kOk;
  if (chunked != 1 || codings != 1) return BodyFraming::kBad;
  if (version == 10 || headers.find(bhttp::field::content_length) != headers.end()) return BodyFraming::kCloseAfter;
  return BodyFraming::kOk;
}

// What the checks need from the request's headers, in one walk over them
// instead of a search for each (a head has few fields).
struct HeadFacts {
  std::size_t hosts = 0;
  std::string_view host;    // the first Host value
  std::string_view expect;  // the first Expect value
  bool transfer_encoding = false;
};

HeadFacts ScanHead(const Fields& headers) {
  HeadFacts out;
  bool expect_seen = false;
  for (const auto& f : headers) {
    switch (f.name()) {
      case bhttp::field::host:
        if (out.hosts++ == 0) out.host = std::string_view(f.value().data(), f.value().size());
        break;
      case bhttp::field::expect:
        if (!expect_seen) out.expect = std::string_view(f.value().data(), f.value().size());
        expect_seen = true;
        break;
      case bhttp::field::transfer_encoding:
        out.transfer_encoding = true;
        break;
      default:
        break;
    }
  }
  return out;
}

// The request's method, target and path; false when its target cannot be
// served.
bool TakeTarget(std::string_view method, std::string_view target, Request& req, bool& server_options) {
  req.method.assign(method.data(), method.size());
  req.target.assign(target.data(), target.size());
  // "OPTIONS *" asks about the server itself: it is answered here, with
  // nothing to say beyond the status.
  server_options = req.method == "OPTIONS" && req.target == "*";
  // CONNECT names a host ("example.com:443"): its target is read as the
  // authority of a URL, so its path is what follows the authority, and
  // usually nothing at all.
  const bool authority = req.method == "CONNECT" && !req.target.empty() && req.target.front() != '/';
  Target parts = SplitTarget(authority ? "http://" + req.target : req.target);
  auto path = UnescapePath(parts.raw_path);
  if (!path.Ok() || !(server_options || RoutableTarget(req.method, req.target))) return false;
  req.path = std::move(path.Value());
  req.raw_path = std::move(parts.raw_path);
  req.raw_query = std::move(parts.raw_query);
  return true;
}

}  // namespace

bool SkipEmptyLines(beast::flat_buffer& buffer) {
  for (;;) {
    const auto* p = static_cast<const char*>(buffer.data().data());
    const std::size_t n = buffer.size();
    if (n >= 1 && p[0] == '\n') {
      buffer.consume(1);
    } else if (n >= 2 && p[0] == '\r' && p[1] == '\n') {
      buffer.consume(2);
    } else {
      return !(n == 1 && p[0] == '\r');
    }
  }
}

void LowerMinorVersion(beast::flat_buffer& buffer, std::size_t line_end) {
  auto* p = static_cast<char*>(buffer.data().data());
  std::size_t end = line_end;
  if (end > 0 && p[end - 1] == '\r') --end;
  static constexpr std::string_view kPrefix = " HTTP/1.";
  if (end < kPrefix.size() + 1) return;
  const std::string_view tail(p + end - kPrefix.size() - 1, kPrefix.size());
  char& minor = p[end - 1];
  if (tail == kPrefix && minor >= '2' && minor <= '9') minor = '1';
}

std::optional<Rejection> RejectionFor(const boost::system::error_code& ec) {
  // A closed or broken connection ends quietly; only bytes that are not
  // HTTP get an answer.
  if (ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category() ||
      ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
    return std::nullopt;
  }
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    return Rejection{"431 Request Header Fields Too Large", "431 Request Header Fields Too Large"};
  }
  return Rejection{kBadRequest, kBadRequest};
}

HeadCheck TakeHead(std::string_view method, std::string_view target, unsigned version, Fields& fields,
                   Request& req) {
  HeadCheck out;
  if (!TakeTarget(method, target, req, out.server_options)) {
    out.rejection = Rejection{kBadRequest, kBadRequest};
    return out;
  }
  req.version = version;
  // The parser needs only its own state from here on; the fields move over.
  using std::swap;
  swap(req.headers, fields);
  const HeadFacts head = ScanHead(req.headers);
  if (version == 11 && head.hosts == 0 && req.method != "CONNECT") {
    out.rejection = Rejection{kBadRequest, "400 Bad Request: missing required Host header"};
  } else if (head.hosts > 1) {
    out.rejection = Rejection{kBadRequest, "400 Bad Request: too many Host headers"};
  } else if (!ValidHostHeader(head.host)) {
    out.rejection = Rejection{kBadRequest, "400 Bad Request: malformed Host header"};
  } else {
    out.framing = head.transfer_encoding ? CheckFraming(req.headers, version) : BodyFraming::kOk;
    if (out.framing == BodyFraming::kUnsupported) {
      out.rejection = Rejection{"501 Not Implemented", "501 Not Implemented: unsupported transfer encoding"};
    } else if (out.framing == BodyFraming::kBad) {
      out.rejection = Rejection{kBadRequest, "400 Bad Request: malformed Transfer-Encoding"};
    }
  }
  out.expect_continue = version == 11 && base::EqualFoldASCII(head.expect, "100-continue");
  return out;
}

}  // namespace http
