#include "lib/http/listener.h"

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

asio::awaitable<void> AcceptLoop(asio::io_context& io, tcp::acceptor& acceptor, Dispatcher& dispatcher, base::Error& result) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer backoff(executor);
  std::chrono::milliseconds delay{0};
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      delay = std::chrono::milliseconds{0};
      asio::co_spawn(executor, ServeConnection(std::move(socket), dispatcher), asio::detached);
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

}  // namespace

base::Error ServeListener(const std::string& requested, Dispatcher& dispatcher) {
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

  asio::io_context io(1);
  tcp::resolver resolver(io);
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

  tcp::acceptor acceptor(io);
  if (acceptor.open(endpoint.protocol(), ec)) {
    if (!host.empty() || !endpoint.address().is_v6()) return fail("socket: " + Describe(ec));
    endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
    if (acceptor.open(endpoint.protocol(), ec)) return fail("socket: " + Describe(ec));
  }
  if (host.empty() && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec)) return fail("bind: " + Describe(ec));
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec)) return fail("listen: " + Describe(ec));

  // One thread serves every connection: the device has two cores and the
  // claim loop needs the other one far less than the web page needs this.
  base::Error result;
  asio::co_spawn(io, AcceptLoop(io, acceptor, dispatcher, result), asio::detached);
  try {
    io.run();
  } catch (const std::exception& e) {
    return base::Error(std::string("serve: ") + e.what());
  }
  if (!result) result = base::Error("serve: stopped");
  return result;
}

}  // namespace http
