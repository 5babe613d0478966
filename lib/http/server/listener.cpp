#include "lib/http/server/listener.h"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "lib/base/strings.h"
#include "lib/http/server/connection_set.h"

namespace http {

namespace {

using tcp = asio::ip::tcp;
using boost::system::error_code;

std::string Describe(const error_code& ec) { return base::ToLowerASCII(ec.message()); }

// Errors after which accepting cannot go on; anything else (no file
// descriptors left, a connection aborted before it was accepted) passes.
bool Permanent(const error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == asio::error::invalid_argument || ec == asio::error::not_socket;
}

constexpr int kAcceptBatch = 16;

std::size_t OpenFilesLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::size_t>(rl.rlim_cur);
}

}  // namespace

// Everything one bound address needs. The set outlives the io_context, whose
// end destroys the connections' tasks, which leave the set as they go.
struct Listener::Session {
  explicit Session(std::size_t cap) : set(cap) {}
  ConnectionSet set;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  base::Error result;
};

namespace {

asio::awaitable<void> AcceptLoop(asio::io_context& io, tcp::acceptor& acceptor, ConnectionSet& set,
                                 Dispatcher& dispatcher, const ServerLimits& limits, base::Error& result) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer backoff(executor);
  std::chrono::milliseconds delay{0};
  // When full, a connection that is closing anyway goes, or else the one
  // that has waited longest for a request, or the one that has been sending
  // its request's body longest, or an answer its client stopped taking,
  // rather than the newcomer: a client that just connected is about to ask
  // for something, one that holds its connection without getting on with
  // its request is likelier to be gone or hostile. Only when every
  // connection is running a handler or moving its answer does the newcomer
  // go.
  auto take = [&](tcp::socket socket) {
    if (set.Size() >= set.Cap() && !set.MakeRoom(ConnectionSet::Clock::now())) {
      error_code ignored;
      socket.close(ignored);
      return;
    }
    asio::co_spawn(executor, ServeConnection(std::move(socket), dispatcher, set, limits), asio::detached);
  };
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      delay = std::chrono::milliseconds{0};
      take(std::move(socket));
      // A few more waiting connections are taken in the same turn: with one
      // per turn of the loop, clients that reconnect as soon as they are
      // closed pile up in the queue ahead of a new one.
      for (int i = 0; i < kAcceptBatch; ++i) {
        tcp::socket next = acceptor.accept(ec);
        if (ec) break;
        take(std::move(next));
      }
      continue;
    }
    if (Permanent(ec)) {
      result = base::Error("accept tcp: " + Describe(ec));
      // Connections still open end with the process, as the server does.
      io.stop();
      co_return;
    }
    delay = delay.count() == 0 ? std::chrono::milliseconds{5} : std::min(delay * 2, std::chrono::milliseconds{1000});
    backoff.expires_after(delay);
    co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Closes the connections whose client kept them waiting too long, a few
// times per time limit.
asio::awaitable<void> ExpireLoop(ConnectionSet& set, const ServerLimits& limits) {
  auto every = std::min({limits.head_timeout, limits.idle_timeout, limits.body_timeout, limits.write_stall_timeout}) / 4;
  every = std::clamp(every, std::chrono::milliseconds{10}, std::chrono::milliseconds{1000});
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(every);
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    set.Expire(ConnectionSet::Clock::now());
  }
}

asio::awaitable<void> TickLoop(std::chrono::milliseconds period, const std::function<void()>& tick) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    tick();
    timer.expires_after(period);
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

}  // namespace

Listener::Listener(Dispatcher& dispatcher, ServerLimits limits) : dispatcher_(dispatcher), limits_(limits) {}

Listener::~Listener() = default;

base::Result<uint16_t> Listener::Bind(const std::string& requested) {
  const std::string address = requested.empty() ? ":80" : requested;
  auto fail = [&](const std::string& text) { return base::Error("listen tcp " + address + ": " + text); };

  auto colon = address.rfind(':');
  if (colon == std::string::npos) return fail("address " + address + ": missing port in address");
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]:") != std::string::npos) {
    return fail("address " + address + ": too many colons in address");
  }
  if (port.empty()) port = "0";

  auto session = std::make_unique<Session>(ConnectionCap(limits_, OpenFilesLimit()));
  tcp::resolver resolver(session->io);
  error_code ec;
  auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return fail("lookup " + (host.empty() ? port : host) + ": " + (ec ? Describe(ec) : "no such host"));
  }
  // With no host, one IPv6 socket that also takes IPv4 covers every
  // interface; otherwise the first address the name gives.
  tcp::endpoint endpoint = results.begin()->endpoint();
  if (host.empty()) {
    for (const auto& r : results) {
      if (r.endpoint().address().is_v6()) endpoint = r.endpoint();
    }
  }

  tcp::acceptor& acceptor = session->acceptor;
  if (acceptor.open(endpoint.protocol(), ec)) {
    if (!host.empty() || !endpoint.address().is_v6()) return fail("socket: " + Describe(ec));
    endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
    if (acceptor.open(endpoint.protocol(), ec)) return fail("socket: " + Describe(ec));
  }
  if (host.empty() && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec)) return fail("bind: " + Describe(ec));
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec)) return fail("listen: " + Describe(ec));
  // Accepts past the first in a turn must not wait.
  if (acceptor.non_blocking(true, ec)) return fail("listen: " + Describe(ec));
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) return fail("listen: " + Describe(ec));

  std::lock_guard<std::mutex> lock(mutex_);
  if (session_) return fail("already bound");
  loopback_ = !host.empty() && bound.address().is_loopback();
  if (stopped_) session->io.stop();
  session_ = std::move(session);
  return bound.port();
}

base::Error Listener::Serve() {
  Session* s = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    s = session_.get();
  }
  if (s == nullptr) return base::Error("serve: not bound");

  // One thread serves every connection: the device has two cores and the
  // claim loop needs the other one far less than the web page needs this.
  asio::co_spawn(s->io, AcceptLoop(s->io, s->acceptor, s->set, dispatcher_, limits_, s->result), asio::detached);
  asio::co_spawn(s->io, ExpireLoop(s->set, limits_), asio::detached);
  for (const auto& [period, tick] : ticks_) asio::co_spawn(s->io, TickLoop(period, tick), asio::detached);
  for (;;) {
    try {
      s->io.run();
      break;
    } catch (...) {
      // A step of one connection's work failed outside its task (a parser
      // callback, say). That connection's task is gone with it; the others,
      // and accepting, go on.
    }
  }

  std::lock_guard<std::mutex> lock(mutex_);
  base::Error result = s->result;
  s->set.CloseAll();
  session_.reset();
  if (stopped_) return base::Error();
  if (!result) result = base::Error("serve: stopped");
  return result;
}

void Listener::Every(std::chrono::milliseconds period, std::function<void()> tick) {
  ticks_.emplace_back(period, std::move(tick));
}

void Listener::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
  if (session_) session_->io.stop();
}

}  // namespace http
