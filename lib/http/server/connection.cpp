#include "lib/http/server/connection.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/range/iterator_range.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "lib/base/strings.h"
#include "lib/http/server/host_header.h"
#include "lib/http/server/response_writer.h"
#include "lib/http/server/url.h"

namespace http {

namespace {

namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Parser = bhttp::request_parser<bhttp::buffer_body, base::SmallBlockAllocator<char>>;
using boost::system::error_code;

constexpr auto kAwait = asio::use_awaitable;

using Clock = ConnectionSet::Clock;

constexpr std::size_t kRejectLingerBytes = 256 * 1024;

struct Conn {
  Conn(tcp::socket s, std::string local, std::string peer, ConnectionSet& conns, const ServerLimits& server_limits)
      : socket(std::move(s)),
        remote(peer),
        peer_text(MakePeerText(peer)),
        writer(socket, std::move(local), std::move(peer)),
        set(conns),
        limits(server_limits),
        entry(socket) {
    set.Add(entry);
    writer.WatchStalls(set, entry, limits.write_stall_timeout);
    // The buffer holds a request head whole; never more.
    buffer.max_size(limits.max_head_bytes);
  }
  ~Conn() { set.Remove(entry); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  tcp::socket socket;
  std::string remote;
  PeerText peer_text;
  ConnWriter writer;
  ConnectionSet& set;
  const ServerLimits& limits;
  ConnectionSet::Entry entry;
  beast::flat_buffer buffer;
  std::optional<Parser> parser;
  bool expect_continue = false;  // the client waits for "100 Continue" before its body
};

// Reads what is left of the request body, keeping it in `out` when given.
// `over` tells that the body went past `limit`; the rest stays unread then.
asio::awaitable<error_code> ReadBodyBytes(Conn& c, std::string* out, std::size_t limit, bool& over) {
  char chunk[8192];
  std::size_t total = 0;
  over = false;
  while (!c.parser->is_done()) {
    auto& body = c.parser->get().body();
    body.data = chunk;
    body.size = sizeof chunk;
    error_code ec;
    co_await bhttp::async_read(c.socket, c.buffer, *c.parser, asio::redirect_error(kAwait, ec));
    std::size_t n = sizeof chunk - body.size;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (n > limit - total) {
      over = true;
      co_return error_code();
    }
    total += n;
    if (out != nullptr) out->append(chunk, n);
    if (ec) co_return ec;
  }
  co_return error_code();
}

asio::awaitable<void> SendContinue(Conn& c) {
  if (!c.expect_continue) co_return;
  c.expect_continue = false;
  if (c.writer.HeadSent()) co_return;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  error_code ec;
  co_await asio::async_write(c.socket, asio::buffer(kContinue.data(), kContinue.size()),
                             asio::redirect_error(kAwait, ec));
}

asio::awaitable<base::Result<std::string>> ReadRequestBody(Conn& c, std::size_t limit) {
  std::string out;
  if (c.parser->is_done()) co_return out;
  // The body is timed from here rather than from the end of the head: a
  // client that asked for "100 Continue" sends nothing before it, and a
  // handler that looks at other things first must not cost the client its
  // time.
  c.set.ReadingBody(c.entry, Clock::now() + c.limits.body_timeout);
  co_await SendContinue(c);
  bool over = false;
  error_code ec = co_await ReadBodyBytes(c, &out, limit, over);
  c.set.Busy(c.entry);
  if (over) {
    c.writer.CloseAfter();
    co_return base::Error("http: request body too large");
  }
  if (ec) {
    c.writer.CloseAfter();
    co_return base::Error("read request body: " + base::ToLowerASCII(ec.message()));
  }
  co_return out;
}

// Closes after a response while the client may still be sending: stop
// writing, then read and discard for a short while so that the unread input
// does not make the kernel reset the connection before the client has read
// the response. Both the time and the bytes read are bounded.
asio::awaitable<void> CloseLingering(Conn& c, std::size_t max_bytes = std::size_t{64} << 20) {
  tcp::socket& socket = c.socket;
  c.set.Closing(c.entry);
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
  // The timer's handler may be queued already when the reading ends; it must
  // not touch the socket then.
  auto reading = std::make_shared<bool>(true);
  timer.async_wait([&socket, reading](const error_code& ec) {
    error_code ignore;
    if (!ec && *reading) socket.cancel(ignore);
  });
  char sink[4096];
  for (std::size_t total = 0; total < max_bytes;) {
    error_code ec;
    std::size_t n = co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(kAwait, ec));
    if (ec) break;
    total += n;
  }
  *reading = false;
  timer.cancel();
  socket.close(ignored);
}

// Answers a request that cannot be served and closes the connection.
asio::awaitable<void> Reject(Conn& c, std::string_view status_line, std::string_view text) {
  c.buffer.clear();
  c.buffer.shrink_to_fit();
  std::string out;
  out.append("HTTP/1.1 ").append(status_line).append("\r\nContent-Type: text/plain; charset=utf-8\r\n");
  out.append("Connection: close\r\n\r\n").append(text);
  // Answers to earlier requests may fill the socket still, so this write is
  // timed as a handler's would be.
  c.set.Stalled(c.entry, Clock::now(), c.limits.write_stall_timeout);
  error_code ec;
  co_await asio::async_write(c.socket, asio::buffer(out), asio::redirect_error(kAwait, ec));
  c.set.Moving(c.entry);
  // What a client sends after a request that cannot be served is not worth
  // much reading: enough for its answer to arrive intact when it merely sent
  // a little more, not a stream of it.
  co_await CloseLingering(c, kRejectLingerBytes);
}

// Gives the pooled context back on every way out of a request.
struct ContextLease {
  Dispatcher& dispatcher;
  Context* ctx;
  ~ContextLease() {
    ctx->SetWriter(nullptr);
    dispatcher.ReleaseContext(ctx);
  }
};

// Drops the empty lines a client may send between requests (some put CR LF
// after a body); false when a lone CR leaves it open whether one follows.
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

// A request line that names a later HTTP/1 minor version ("HTTP/1.2") is
// served as HTTP/1.1, which every HTTP/1.x client understands; the parser
// knows only 1.0 and 1.1, so the digit is changed where it lies.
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

// Waits for the start of the next request and reads until its request line
// is whole (or the buffer is full, which the parser then reports). The wait
// is bounded: the head limit for a connection's first request, the idle
// limit between requests until a byte comes, the head limit from then on.
asio::awaitable<error_code> ReadRequestLine(Conn& c, bool first) {
  const Clock::time_point now = Clock::now();
  c.set.Wait(c.entry, now + (first ? c.limits.head_timeout : c.limits.idle_timeout));
  bool started = first;
  if (c.buffer.size() == 0 && c.buffer.capacity() > 16384) c.buffer.shrink_to_fit();
  for (;;) {
    const bool whole = SkipEmptyLines(c.buffer);
    const std::string_view data(static_cast<const char*>(c.buffer.data().data()), c.buffer.size());
    if (!data.empty() && !started) {
      started = true;
      c.set.Extend(c.entry, Clock::now() + c.limits.head_timeout);
    }
    if (whole) {
      if (auto nl = data.find('\n'); nl != std::string_view::npos) {
        LowerMinorVersion(c.buffer, nl);
        co_return error_code();
      }
    }
    const std::size_t room = c.buffer.max_size() - c.buffer.size();
    if (room == 0) co_return error_code();
    error_code ec;
    std::size_t n = co_await c.socket.async_read_some(c.buffer.prepare(std::min<std::size_t>(room, 4096)),
                                                      asio::redirect_error(kAwait, ec));
    c.buffer.commit(n);
    if (ec) co_return ec;
  }
}

// Reads until the parser holds the whole head. A client's head usually came
// whole with its request line, so it is parsed where it lies: Beast's
// composed read would pass its result through the io_context even then. The
// errors are those the composed read gives: the parser's, buffer_overflow
// when the buffer is full, end_of_stream for a close before any byte of the
// head, and partial_message for a close inside it.
asio::awaitable<error_code> ReadHead(Conn& c) {
  error_code ec;
  for (;;) {
    if (c.buffer.size() != 0) {
      c.buffer.consume(c.parser->put(c.buffer.data(), ec));
      if (ec != bhttp::error::need_more) co_return ec;
      ec = {};
    }
    const std::size_t size = beast::read_size(c.buffer, 65536);
    if (size == 0) co_return bhttp::error::buffer_overflow;
    const std::size_t n = co_await c.socket.async_read_some(c.buffer.prepare(size), asio::redirect_error(kAwait, ec));
    c.buffer.commit(n);
    if (ec == asio::error::eof) {
      if (!c.parser->got_some()) co_return bhttp::error::end_of_stream;
      ec = {};
      c.parser->put_eof(ec);
      co_return ec;
    }
    if (ec) co_return ec;
  }
}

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

enum class Framing { kOk, kCloseAfter, kUnsupported, kBad };

// What the request's body framing allows. Only "chunked" is a transfer
// coding the server reads; any other one (or "chunked" not last, or twice)
// cannot be framed, so the bytes after the head cannot be trusted to start
// the next request. A coding beside Content-Length, or on HTTP/1.0, may be
// a way to make two servers on the path see two different requests: it is
// answered, then the connection closed.
Framing CheckFraming(const Fields& headers, unsigned version) {
  int chunked = 0, codings = 0;
  bool present = false;
  for (const auto& field : boost::make_iterator_range(headers.equal_range(bhttp::field::transfer_encoding))) {
    present = true;
    for (std::string_view item : base::Split(std::string_view(field.value().data(), field.value().size()), ',')) {
      item = base::TrimSpace(item);
      if (item.empty()) continue;
      ++codings;
      if (!base::EqualFoldASCII(item, "chunked")) return Framing::kUnsupported;
      ++chunked;
    }
  }
  if (!present) return Framing::kOk;
  if (chunked != 1 || codings != 1) return Framing::kBad;
  if (version == 10 || headers.find(bhttp::field::content_length) != headers.end()) return Framing::kCloseAfter;
  return Framing::kOk;
}

// What the checks below need from the request's headers, in one walk over
// them instead of a search for each (a head has few fields).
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

asio::awaitable<void> Serve(Conn& c, Dispatcher& dispatcher) {
  for (bool first = true;; first = false) {
    error_code ec = co_await ReadRequestLine(c, first);
    c.parser.emplace();
    c.parser->header_limit(static_cast<std::uint32_t>(c.limits.max_head_bytes));
    c.parser->body_limit(boost::none);
    if (!ec) ec = co_await ReadHead(c);
    if (ec) {
      // A closed or broken connection ends quietly; only bytes that are not
      // HTTP get an answer.
      if (ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category() ||
          ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
        co_return;
      }
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
        co_await Reject(c, "431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
      } else {
        co_await Reject(c, "400 Bad Request", "400 Bad Request");
      }
      co_return;
    }
    c.set.Busy(c.entry);

    auto& msg = c.parser->get();
    const unsigned version = msg.version() >= 11 ? 11 : 10;

    Request req;
    auto method = msg.method_string();
    req.method.assign(method.data(), method.size());
    auto target = msg.target();
    req.target.assign(target.data(), target.size());
    // "OPTIONS *" asks about the server itself: it is answered here, with
    // nothing to say beyond the status.
    const bool server_options = req.method == "OPTIONS" && req.target == "*";
    // CONNECT names a host ("example.com:443"): its target is read as the
    // authority of a URL, so its path is what follows the authority, and
    // usually nothing at all.
    const bool authority = req.method == "CONNECT" && !req.target.empty() && req.target.front() != '/';
    Target parts = SplitTarget(authority ? "http://" + req.target : req.target);
    auto path = UnescapePath(parts.raw_path);
    if (!path.Ok() || !(server_options || RoutableTarget(req.method, req.target))) {
      co_await Reject(c, "400 Bad Request", "400 Bad Request");
      co_return;
    }
    req.path = std::move(path.Value());
    req.raw_path = std::move(parts.raw_path);
    req.raw_query = std::move(parts.raw_query);
    req.version = version;
    // The parser needs only its own state from here on; the fields move over.
    using std::swap;
    swap(req.headers, static_cast<Fields&>(msg));
    const HeadFacts head = ScanHead(req.headers);
    const auto hosts = head.hosts;
    if (version == 11 && hosts == 0 && req.method != "CONNECT") {
      co_await Reject(c, "400 Bad Request", "400 Bad Request: missing required Host header");
      co_return;
    }
    if (hosts > 1) {
      co_await Reject(c, "400 Bad Request", "400 Bad Request: too many Host headers");
      co_return;
    }
    if (!ValidHostHeader(head.host)) {
      co_await Reject(c, "400 Bad Request", "400 Bad Request: malformed Host header");
      co_return;
    }
    const Framing framing = head.transfer_encoding ? CheckFraming(req.headers, version) : Framing::kOk;
    if (framing == Framing::kUnsupported) {
      co_await Reject(c, "501 Not Implemented", "501 Not Implemented: unsupported transfer encoding");
      co_return;
    }
    if (framing == Framing::kBad) {
      co_await Reject(c, "400 Bad Request", "400 Bad Request: malformed Transfer-Encoding");
      co_return;
    }
    req.remote_addr = c.remote;
    req.peer = &c.peer_text;
    c.expect_continue = version == 11 && base::EqualFoldASCII(head.expect, "100-continue");
    c.writer.Begin(version, req.method == "HEAD", c.parser->keep_alive() && framing == Framing::kOk);

    if (server_options) {
      c.writer.WriteHeader(200);
    } else {
      ContextLease lease{dispatcher, dispatcher.AcquireContext()};
      lease.ctx->Reset(std::move(req), &c.writer, nullptr,
                       [&c](std::size_t limit) { return ReadRequestBody(c, limit); });
      bool failed = false;
      try {
        co_await dispatcher.Dispatch(*lease.ctx);
      } catch (...) {
        // A failure no layer caught: the response is in an unknown state, so
        // the connection is dropped rather than answered.
        failed = true;
      }
      if (failed) co_return;
    }

    if (!c.parser->is_done()) {
      // The client waits for our "100 Continue" or sends more than is worth
      // reading: answer, then close instead of reading the rest.
      auto left = c.parser->content_length_remaining();
      if (c.expect_continue || (left && *left > kMaxDrainBytes)) c.writer.CloseAfter();
    }
    co_await c.writer.Finish();
    if (!c.writer.KeepAlive()) {
      if (!c.parser->is_done() && !c.writer.WriteError()) co_await CloseLingering(c);
      co_return;
    }
    if (!c.parser->is_done()) {
      // Reading what is left of a body nobody wanted is waiting for the next
      // request, and as bounded.
      c.set.Wait(c.entry, Clock::now() + c.limits.head_timeout);
      bool over = false;
      ec = co_await ReadBodyBytes(c, nullptr, kMaxDrainBytes, over);
      if (ec || over) {
        co_await CloseLingering(c);
        co_return;
      }
    }
  }
}

}  // namespace

std::string EndpointText(const tcp::endpoint& ep) {
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string port = std::to_string(ep.port());
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + port;
  return addr.to_string() + ":" + port;
}

Task ServeConnection(tcp::socket socket, Dispatcher& dispatcher, ConnectionSet& set, const ServerLimits& limits) {
  error_code ec;
  std::string local, remote;
  if (auto ep = socket.local_endpoint(ec); !ec) local = EndpointText(ep);
  if (auto ep = socket.remote_endpoint(ec); !ec) remote = EndpointText(ep);
  socket.set_option(tcp::no_delay(true), ec);
  Conn c(std::move(socket), std::move(local), std::move(remote), set, limits);
  try {
    co_await Serve(c, dispatcher);
  } catch (...) {
    // Nothing is printed; the connection just ends.
  }
  c.socket.shutdown(tcp::socket::shutdown_both, ec);
  c.socket.close(ec);
}

}  // namespace http
