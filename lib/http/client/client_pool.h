// The client's connections and the pool that keeps idle ones for reuse: one
// per key (host, port and proxy), closed after the idle timeout, when their
// server closes them, or when more than the limit are idle (oldest first).
// Used only on the client's own thread. Compiled with the client's TLS
// switch (RN_HTTP_TLS), which shapes Conn.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <string>

#if RN_HTTP_TLS
#include <boost/beast/ssl/ssl_stream.hpp>

#include "lib/http/client/client_tls.h"
#endif

namespace http::client_detail {

using tcp = boost::asio::ip::tcp;

// One connection to a server or a proxy, with TLS over it where the target is https.
struct Conn {
  explicit Conn(tcp::socket s) : sock(std::move(s)), idle_timer(sock.get_executor()) {}

  tcp::socket& Socket() {
#if RN_HTTP_TLS
    if (tls) return tls->next_layer();
#endif
    return sock;
  }
  bool Plain() const {
#if RN_HTTP_TLS
    return tls == nullptr;
#else
    return true;
#endif
  }
  void Close();

  tcp::socket sock;
#if RN_HTTP_TLS
  std::unique_ptr<tls::VerifyRecord> verify;  // lives as long as the TLS stream that reports to it
  std::unique_ptr<boost::beast::ssl_stream<tcp::socket>> tls;
#endif
  std::string key;    // of the pool
  std::string addrs;  // "local->remote", for read and write errors
  boost::asio::steady_timer idle_timer;
  bool idle = false;
};

class Pool {
 public:
  Pool(std::chrono::milliseconds idle_timeout, std::size_t max_idle)
      : idle_timeout_(idle_timeout), max_idle_(max_idle) {}

  // An idle connection for `key` that can still carry a request, or null.
  std::shared_ptr<Conn> Take(const std::string& key);
  // Keeps a connection whose answer was read whole, for the next request.
  void Put(std::shared_ptr<Conn> conn);
  void CloseAll();

 private:
  void Drop(const std::shared_ptr<Conn>& conn);

  std::chrono::milliseconds idle_timeout_;
  std::size_t max_idle_;
  std::map<std::string, std::shared_ptr<Conn>> idle_;
  std::deque<std::shared_ptr<Conn>> order_;  // idle connections, oldest first
};

}  // namespace http::client_detail
