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
#include <chrono>
#include <memory>
#include <optional>

#include "lib/base/strings.h"
#include "lib/http/server/request_head.h"
#include "lib/http/server/response_writer.h"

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
asio::awaitable<void> Reject(Conn& c, Rejection rejection) {
  c.buffer.clear();
  c.buffer.shrink_to_fit();
  std::string out;
  out.append("HTTP/1.1 ").append(rejection.status_line).append("\r\nContent-Type: text/plain; charset=utf-8\r\n");
  out.append("Connection: close\r\n\r\n").append(rejection.text);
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

// A fresh parser for the next request's head.
void StartParser(Conn& c) {
  c.parser.emplace();
  c.parser->header_limit(static_cast<std::uint32_t>(c.limits.max_head_bytes));
  c.parser->body_limit(boost::none);
}

// Takes the parsed head into `req` and checks it; the writer is made ready
// for the answer when the request can be served.
HeadCheck CheckHead(Conn& c, Request& req) {
  auto& msg = c.parser->get();
  const unsigned version = msg.version() >= 11 ? 11 : 10;
  const auto method = msg.method_string();
  const auto target = msg.target();
  HeadCheck head = TakeHead(std::string_view(method.data(), method.size()),
                            std::string_view(target.data(), target.size()), version, static_cast<Fields&>(msg), req);
  if (head.rejection) return head;
  req.remote_addr = c.remote;
  req.peer = &c.peer_text;
  c.expect_continue = head.expect_continue;
  c.writer.Begin(version, req.method == "HEAD", c.parser->keep_alive() && head.framing == BodyFraming::kOk);
  return head;
}

// Runs the request through the dispatcher; false when a failure no layer
// caught leaves the answer in an unknown state: the connection is dropped
// rather than answered then.
asio::awaitable<bool> RunRequest(Conn& c, Dispatcher& dispatcher, Request& req) {
  ContextLease lease{dispatcher, dispatcher.AcquireContext()};
  lease.ctx->Reset(std::move(req), &c.writer, nullptr, [&c](std::size_t limit) { return ReadRequestBody(c, limit); });
  try {
    co_await dispatcher.Dispatch(*lease.ctx);
  } catch (...) {
    co_return false;
  }
  co_return true;
}

// Ends the answer and readies the connection for the next request; false
// when the connection is to close instead.
asio::awaitable<bool> FinishRequest(Conn& c) {
  if (!c.parser->is_done()) {
    // The client waits for our "100 Continue" or sends more than is worth
    // reading: answer, then close instead of reading the rest.
    auto left = c.parser->content_length_remaining();
    if (c.expect_continue || (left && *left > kMaxDrainBytes)) c.writer.CloseAfter();
  }
  co_await c.writer.Finish();
  if (!c.writer.KeepAlive()) {
    if (!c.parser->is_done() && !c.writer.WriteError()) co_await CloseLingering(c);
    co_return false;
  }
  if (c.parser->is_done()) co_return true;
  // Reading what is left of a body nobody wanted is waiting for the next
  // request, and as bounded.
  c.set.Wait(c.entry, Clock::now() + c.limits.head_timeout);
  bool over = false;
  const error_code ec = co_await ReadBodyBytes(c, nullptr, kMaxDrainBytes, over);
  if (ec || over) {
    co_await CloseLingering(c);
    co_return false;
  }
  co_return true;
}

// Serves the connection's requests one after another: reads a head, checks
// it (a request that cannot be served gets its rejection, and the
// connection closes), runs the request, and finishes its answer.
asio::awaitable<void> Serve(Conn& c, Dispatcher& dispatcher) {
  for (bool first = true;; first = false) {
    error_code ec = co_await ReadRequestLine(c, first);
    StartParser(c);
    if (!ec) ec = co_await ReadHead(c);
    Request req;
    HeadCheck head;
    if (ec) {
      head.rejection = RejectionFor(ec);
      if (!head.rejection) co_return;
    } else {
      c.set.Busy(c.entry);
      head = CheckHead(c, req);
    }
    if (head.rejection) {
      co_await Reject(c, *head.rejection);
      co_return;
    }
    if (head.server_options) {
      c.writer.WriteHeader(200);
    } else if (!co_await RunRequest(c, dispatcher, req)) {
      co_return;
    }
    if (!co_await FinishRequest(c)) co_return;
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
