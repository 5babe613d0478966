#include "lib/http/client/client_exchange.h"

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include "lib/base/coro.h"
#include "lib/http/client/client_deadline.h"
#include "lib/http/client/client_dial.h"
#include "lib/http/client/client_request.h"

namespace http::client_detail {
namespace {

// How the request went on one connection.
struct [[nodiscard]] Transfer {
  StepError failure;
  std::size_t written = 0;  // bytes of the request that went out
  bool head_done = false;
  bool callback_failed = false;
  bool reusable = false;  // the connection may carry another request
};

ClientResult Outcome(StepError failure, bool head_done = false, bool callback_failed = false) {
  ClientResult r;
  r.error = std::move(failure.error);
  r.timed_out = failure.timed_out;
  r.head_done = head_done;
  r.callback_failed = callback_failed;
  return r;
}

// Reads one answer with `reader` until it is complete.
asio::awaitable<StepError> ReadAnswer(Conn& c, AnswerReader& reader, Deadline& deadline) {
  std::array<char, 16 * 1024> buf;
  for (;;) {
    if (StepError e = deadline.Expired()) co_return e;
    if (reader.Done()) co_return StepError{};
    Io got = co_await deadline.Guard(c.Socket(), c.ReadSome(asio::buffer(buf)));
    if (got.bytes > 0) {
      if (base::Error err = reader.Feed(std::string_view(buf.data(), got.bytes))) co_return StepError{err};
    }
    // Once the deadline has passed, the timeout is the cause, whatever the
    // read says: the loop's first line gives it.
    if (got.ec && !deadline.Passed()) {
      // An answer may run to the end of the connection.
      if (Conn::IsEnd(got.ec)) co_return StepError{reader.Eof()};
      co_return StepError{c.ReadError(got.ec)};
    }
  }
}

// A CONNECT tunnel through the proxy to the target. A proxy that refuses
// it is quoted by its reason phrase.
asio::awaitable<StepError> Tunnel(Conn& c, const Route& r, std::size_t header_limit, Deadline& deadline) {
  Io sent = co_await deadline.Guard(c.Socket(), c.WriteAll({asio::buffer(r.connect_head), asio::const_buffer()}));
  if (StepError e = deadline.Expired()) co_return e;
  if (sent.ec) co_return StepError{c.WriteError(sent.ec)};
  AnswerHead got;
  AnswerReader reader({[&got](const AnswerHead& h) {
                         got = h;
                         return base::Error();
                       },
                       nullptr},
                      /*head_request=*/true, header_limit);
  if (StepError e = co_await ReadAnswer(c, reader, deadline)) co_return e;
  if (got.status != 200) co_return StepError{base::Error(got.reason.empty() ? "unknown status code" : got.reason)};
  co_return StepError{};
}

// A new connection for the route: dialed, tunnelled and under TLS as the
// route needs. A failure to reach the proxy says so ("proxyconnect tcp: ").
asio::awaitable<NewConn> Open(Services& s, const Route& r, Deadline& deadline) {
  NewConn n = co_await Dial(s.ioc, r.DialTo().host, r.DialTo().port, deadline);
  if (!n.conn) {
    if (r.proxied && !n.failure.timed_out) n.failure.error = n.failure.error.Wrap("proxyconnect tcp");
    co_return n;
  }
  n.conn->key = r.key;
  if (r.Tunnelled()) n.failure = co_await Tunnel(*n.conn, r, s.options.header_limit, deadline);
  if (!n.failure && r.https) n.failure = co_await s.tls.Handshake(*n.conn, r.url.host, deadline);
  if (n.failure) {
    n.conn->Close();
    n.conn = nullptr;
  }
  co_return n;
}

// Writes the request on `c` and reads its answer.
asio::awaitable<Transfer> SendAndRead(Conn& c, const Route& r, const ClientRequest& req, const AnswerCallbacks& cb,
                                      std::size_t header_limit, Deadline& deadline) {
  Transfer t;
  Io sent = co_await deadline.Guard(
      c.Socket(), c.WriteAll({asio::buffer(r.head), asio::buffer(req.body.data(), req.body.size())}));
  t.written = sent.bytes;
  AnswerReader reader(cb, req.method == "HEAD", header_limit);
  if (StepError e = deadline.Expired()) {
    t.failure = std::move(e);
  } else if (sent.ec) {
    // The failed write is the cause, though the server may have answered
    // before it stopped reading (Go reads such an answer where it can).
    t.failure.error = c.WriteError(sent.ec);
  } else {
    t.failure = co_await ReadAnswer(c, reader, deadline);
  }
  t.head_done = reader.HeadDone();
  t.callback_failed = reader.CallbackFailed();
  t.reusable = !t.failure && reader.Reusable();
  co_return t;
}

}  // namespace

asio::awaitable<ClientResult> Exchange(Services s, ClientRequest req, std::chrono::steady_clock::time_point deadline,
                                       AnswerCallbacks cb) {
  auto route = PlanRoute(req, s.options.user_agent, TlsClient::Built());
  if (!route) co_return Outcome(StepError{route.Err()});
  Deadline until(s.ioc, deadline);
  for (int attempt = 0;; ++attempt) {
    if (StepError e = until.Expired()) co_return Outcome(std::move(e));
    std::shared_ptr<Conn> conn = s.pool.Take(route->key);
    const bool reused = conn != nullptr;
    if (!conn) {
      NewConn n = co_await Open(s, *route, until);
      if (!n.conn) co_return Outcome(std::move(n.failure));
      conn = std::move(n.conn);
    }
    Transfer t = co_await SendAndRead(*conn, *route, req, cb, s.options.header_limit, until);
    if (t.reusable) {
      s.pool.Put(conn);
    } else {
      conn->Close();
    }
    // A kept connection that failed before a byte of the request went out
    // cannot have carried it: once more on a new one. Once anything was
    // sent the server may have acted on it, and a request such as a claim
    // must not be made twice, so the failure is the caller's.
    if (t.failure && reused && attempt == 0 && !t.failure.timed_out && t.written == 0) continue;
    co_return Outcome(std::move(t.failure), t.head_done, t.callback_failed);
  }
}

}  // namespace http::client_detail
