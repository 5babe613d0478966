#include "lib/http/client/client_dial.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <vector>

#include "lib/base/coro.h"

namespace http::client_detail {
namespace {

constexpr auto kAsValues = asio::as_tuple(asio::use_awaitable);

// The addresses to try, or why there are none.
struct [[nodiscard]] Addresses {
  std::vector<tcp::endpoint> endpoints;
  StepError failure;
};

base::Error LookupError(const std::string& host, const error_code& ec) {
  if (ec == asio::error::host_not_found || ec == asio::error::no_data) {
    return base::Error("dial tcp: lookup " + host + ": no such host");
  }
  if (ec == asio::error::host_not_found_try_again) {
    // No name server answered: the name may well exist.
    return base::Error("dial tcp: lookup " + host + ": temporary failure in name resolution");
  }
  return base::Error("dial tcp: lookup " + host + ": " + ErrnoText(ec));
}

// The port as a number, or none when it is empty or over 65535.
std::optional<unsigned short> ParsePort(const std::string& port) {
  unsigned long n = 0;
  for (char c : port) n = n > 65535 ? n : n * 10 + static_cast<unsigned long>(c - '0');
  if (port.empty() || n > 65535) return std::nullopt;
  return static_cast<unsigned short>(n);
}

asio::awaitable<Addresses> Lookup(asio::io_context& ioc, const std::string& host, const std::string& port,
                                  Deadline& deadline) {
  Addresses a;
  const std::optional<unsigned short> port_num = ParsePort(port);
  if (!port_num) {
    a.failure.error = base::Error("dial tcp: address " + port + ": invalid port");
    co_return a;
  }
  error_code not_an_address;  // a name, to be looked up
  const auto addr = asio::ip::make_address(host, not_an_address);
  if (!not_an_address) {
    a.endpoints.emplace_back(addr, *port_num);
  } else {
    tcp::resolver resolver(ioc);
    auto [lookup_ec, results] = co_await deadline.Guard(resolver, resolver.async_resolve(host, port, kAsValues));
    if (lookup_ec && !deadline.Passed()) {
      a.failure.error = LookupError(host, lookup_ec);
      co_return a;
    }
    for (const auto& r : results) a.endpoints.push_back(r.endpoint());
  }
  // The deadline may also have passed while no operation was pending to cancel.
  a.failure = deadline.Expired();
  co_return a;
}

// A connected socket made a connection. Without no_delay a small request
// only goes out later, and without its addresses the texts of a failed read
// or write lack them: neither stops the exchange.
std::shared_ptr<Conn> Connected(tcp::socket s) {
  error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
  error_code e1, e2;
  const auto local = s.local_endpoint(e1);
  const auto remote = s.remote_endpoint(e2);
  auto conn = std::make_shared<Conn>(std::move(s));
  if (!e1 && !e2) conn->addrs = AddrText(local) + "->" + AddrText(remote);
  return conn;
}

}  // namespace

asio::awaitable<NewConn> Dial(asio::io_context& ioc, const std::string& host, const std::string& port,
                              Deadline& deadline) {
  NewConn d;
  Addresses a = co_await Lookup(ioc, host, port, deadline);
  if (a.failure) {
    d.failure = std::move(a.failure);
    co_return d;
  }
  std::string first_error;
  for (const auto& ep : a.endpoints) {
    tcp::socket s(ioc);
    auto [ec] = co_await deadline.Guard(s, s.async_connect(ep, kAsValues));
    if (StepError e = deadline.Expired()) {
      d.failure = std::move(e);
      co_return d;
    }
    if (!ec) {
      d.conn = Connected(std::move(s));
      co_return d;
    }
    if (first_error.empty()) first_error = "dial tcp " + AddrText(ep) + ": connect: " + ErrnoText(ec);
  }
  d.failure.error = base::Error(first_error.empty() ? "dial tcp: no address for " + host : first_error);
  co_return d;
}

}  // namespace http::client_detail
