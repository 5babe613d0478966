// One connection of the client to a server or a proxy, with TLS over it
// where the target is https, and the reads and writes the exchange makes on
// it. Only this header and the TLS files know whether the build speaks TLS
// (RN_HTTP_TLS, set for the client's library alone): the rest of the client
// reads and writes the same way either way.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "lib/base/error.h"

#if RN_HTTP_TLS
#include <boost/beast/ssl/ssl_stream.hpp>

#include "lib/http/client/client_openssl.h"
#endif

namespace http::client_detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// How a read or a write ended: the bytes it moved, and its error, if any.
struct [[nodiscard]] Io {
  std::size_t bytes = 0;
  error_code ec;
};

// A system error's words in lower case, as Go writes them ("connection
// reset by peer").
std::string ErrnoText(const error_code& ec);
// "address:port", with brackets around an IPv6 address.
std::string AddrText(const tcp::endpoint& ep);

struct Conn {
  explicit Conn(tcp::socket s) : sock(std::move(s)), idle_timer(sock.get_executor()) {}

  // The TCP socket, also beneath TLS: what the deadline cancels and the
  // pool watches.
  tcp::socket& Socket();
  // Some bytes of what the server sent.
  asio::awaitable<Io> ReadSome(asio::mutable_buffer buf);
  // Both buffers whole, unless an error stops the writing.
  asio::awaitable<Io> WriteAll(std::array<asio::const_buffer, 2> bufs);
  // Whether a read's error is the end of the connection (for TLS also one
  // without a close_notify, which many servers leave out).
  static bool IsEnd(const error_code& ec);
  // The texts of a failed read or write on this connection, as Go writes
  // them: "read tcp A->B: read: connection reset by peer".
  base::Error ReadError(const error_code& ec) const;
  base::Error WriteError(const error_code& ec) const;
  void Close();

  tcp::socket sock;  // moved under `tls` once TLS starts
#if RN_HTTP_TLS
  std::unique_ptr<tls::VerifyRecord> verify;  // lives as long as the TLS stream that reports to it
  std::unique_ptr<boost::beast::ssl_stream<tcp::socket>> tls;
#endif
  std::string key;    // of the pool
  std::string addrs;  // "local->remote", for read and write errors
  asio::steady_timer idle_timer;
  bool idle = false;
};

}  // namespace http::client_detail
