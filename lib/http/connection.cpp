#include "lib/http/connection.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <optional>

#include "lib/base/strings.h"
#include "lib/http/response_writer.h"
#include "lib/http/url.h"

namespace http {

namespace {

namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Parser = bhttp::request_parser<bhttp::buffer_body>;
using boost::system::error_code;

constexpr auto kAwait = asio::use_awaitable;

struct Conn {
  Conn(tcp::socket s, std::string local, std::string peer)
      : socket(std::move(s)), remote(peer), writer(socket, std::move(local), std::move(peer)) {}
  tcp::socket socket;
  std::string remote;
  ConnWriter writer;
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
  co_await SendContinue(c);
  bool over = false;
  error_code ec = co_await ReadBodyBytes(c, &out, limit, over);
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
asio::awaitable<void> CloseLingering(tcp::socket& socket) {
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
  timer.async_wait([&socket](const error_code& ec) {
    error_code ignore;
    if (!ec) socket.cancel(ignore);
  });
  char sink[16384];
  for (std::size_t total = 0; total < (std::size_t{64} << 20);) {
    error_code ec;
    std::size_t n = co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(kAwait, ec));
    if (ec) break;
    total += n;
  }
  timer.cancel();
  socket.close(ignored);
}

// Answers a request that cannot be served and closes the connection.
asio::awaitable<void> Reject(Conn& c, std::string_view status_line, std::string_view text) {
  std::string out;
  out.append("HTTP/1.1 ").append(status_line).append("\r\nContent-Type: text/plain; charset=utf-8\r\n");
  out.append("Connection: close\r\n\r\n").append(text);
  error_code ec;
  co_await asio::async_write(c.socket, asio::buffer(out), asio::redirect_error(kAwait, ec));
  co_await CloseLingering(c.socket);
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

asio::awaitable<void> Serve(Conn& c, Dispatcher& dispatcher) {
  for (;;) {
    c.parser.emplace();
    c.parser->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    c.parser->body_limit(boost::none);
    error_code ec;
    co_await bhttp::async_read_header(c.socket, c.buffer, *c.parser, asio::redirect_error(kAwait, ec));
    if (ec) {
      // A closed or broken connection ends quietly; only bytes that are not
      // HTTP get an answer.
      if (ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category() ||
          ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
        co_return;
      }
      if (ec == bhttp::error::header_limit) {
        co_await Reject(c, "431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
      } else {
        co_await Reject(c, "400 Bad Request", "400 Bad Request");
      }
      co_return;
    }

    auto& msg = c.parser->get();
    unsigned version = msg.version();
    if (version < 10 || version >= 20) {
      co_await Reject(c, "505 HTTP Version Not Supported", "505 HTTP Version Not Supported");
      co_return;
    }
    version = version >= 11 ? 11 : 10;

    Request req;
    auto method = msg.method_string();
    req.method.assign(method.data(), method.size());
    auto target = msg.target();
    req.target.assign(target.data(), target.size());
    Target parts = SplitTarget(req.target);
    auto path = UnescapePath(parts.raw_path);
    if (!path.Ok() || req.target.empty()) {
      co_await Reject(c, "400 Bad Request", "400 Bad Request");
      co_return;
    }
    req.path = std::move(path.Value());
    req.raw_path = std::move(parts.raw_path);
    req.raw_query = std::move(parts.raw_query);
    req.version = version;
    // The parser needs only its own state from here on; the fields move over.
    using std::swap;
    swap(req.headers, static_cast<bhttp::fields&>(msg));
    if (version == 11 && req.headers.find(bhttp::field::host) == req.headers.end() && req.method != "CONNECT") {
      co_await Reject(c, "400 Bad Request", "400 Bad Request: missing required Host header");
      co_return;
    }
    req.remote_addr = c.remote;
    c.expect_continue = version == 11 && base::EqualFoldASCII(req.Header("Expect"), "100-continue");
    c.writer.Begin(version, req.method == "HEAD", c.parser->keep_alive());

    {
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
      if (!c.parser->is_done() && !c.writer.WriteError()) co_await CloseLingering(c.socket);
      co_return;
    }
    if (!c.parser->is_done()) {
      bool over = false;
      ec = co_await ReadBodyBytes(c, nullptr, kMaxDrainBytes, over);
      if (ec || over) {
        co_await CloseLingering(c.socket);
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

Task ServeConnection(tcp::socket socket, Dispatcher& dispatcher) {
  error_code ec;
  std::string local, remote;
  if (auto ep = socket.local_endpoint(ec); !ec) local = EndpointText(ep);
  if (auto ep = socket.remote_endpoint(ec); !ec) remote = EndpointText(ep);
  socket.set_option(tcp::no_delay(true), ec);
  Conn c(std::move(socket), std::move(local), std::move(remote));
  try {
    co_await Serve(c, dispatcher);
  } catch (...) {
    // Nothing is printed; the connection just ends.
  }
  c.socket.shutdown(tcp::socket::shutdown_both, ec);
  c.socket.close(ec);
}

}  // namespace http
