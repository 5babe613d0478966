/*
 * Gives the exchange one way to read, write and close, whether the bytes go over plain TCP or TLS.
 * Each operation tests `tls` when it is called and picks the stream, and errors come back as
 * values that IsEnd, ReadError and WriteError then sort or put into words.
 */
#include "lib/http/client/client_conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "lib/base/strings.h"
#include "lib/base/coro.h"

#if RN_HTTP_TLS
#include <boost/asio/ssl/error.hpp>
#endif

namespace http::client_detail {
namespace {

// Errors arrive beside the byte count instead of being thrown, so a partial transfer keeps its
// count.
constexpr auto kAsValues = asio::as_tuple(asio::use_awaitable);

}  // namespace

std::string ErrnoText(const error_code& ec) { return base::ToLowerASCII(ec.message()); }

std::string AddrText(const tcp::endpoint& ep) {
  auto a = ep.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}

tcp::socket& Conn::Socket() {
#if RN_HTTP_TLS
  // Once TLS has started, `sock` is moved from and the live socket is inside the stream.
  if (tls) return tls->next_layer();
#endif
  return sock;
}

asio::awaitable<Io> Conn::ReadSome(asio::mutable_buffer buf) {
#if RN_HTTP_TLS
  if (tls) {
    auto [ec, n] = co_await tls->async_read_some(buf, kAsValues);
    co_return Io{n, ec};
  }
#endif
  auto [ec, n] = co_await sock.async_read_some(buf, kAsValues);
  co_return Io{n, ec};
}

// Only the buffer descriptors are copied; the bytes they point to must stay valid until the write
// ends.
asio::awaitable<Io> Conn::WriteAll(std::array<asio::const_buffer, 2> bufs) {
#if RN_HTTP_TLS
  if (tls) {
    auto [ec, n] = co_await asio::async_write(*tls, bufs, kAsValues);
    co_return Io{n, ec};
  }
#endif
  auto [ec, n] = co_await asio::async_write(sock, bufs, kAsValues);
  co_return Io{n, ec};
}

bool Conn::IsEnd(const error_code& ec) {
#if RN_HTTP_TLS
  if (ec == asio::ssl::error::stream_truncated) return true;
#endif
  return ec == asio::error::eof;
}

base::Error Conn::ReadError(const error_code& ec) const {
  return base::Error("read tcp " + addrs + ": read: " + ErrnoText(ec));
}

base::Error Conn::WriteError(const error_code& ec) const {
  return base::Error("write tcp " + addrs + ": write: " + ErrnoText(ec));
}

// A cancel or close that fails leaves nothing to do: the connection is
// dropped either way.
void Conn::Close() {
  error_code ignored;
  Socket().cancel(ignored);
  Socket().close(ignored);
  // A pending wait on the timer ends with an error instead of running to its expiry.
  idle_timer.cancel();
}

}  // namespace http::client_detail
