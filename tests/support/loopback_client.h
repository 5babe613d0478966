// A blocking HTTP/1.1 client over loopback for the web server's tests: raw
// requests out, parsed answers back, and a look at whether the server closed.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace testing_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Response = bhttp::response<bhttp::string_body>;

class LoopbackClient {
 public:
  // Connects, retrying for a while: the server may still be starting.
  explicit LoopbackClient(unsigned short port) {
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);;) {
      beast::error_code ec;
      socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
      if (!ec) break;
      socket_.close(ec);
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("server not listening");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // No test waits more than this for an answer that never comes.
    timeval tv{5, 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void Send(const std::string& raw) { asio::write(socket_, asio::buffer(raw)); }
  // Reads one answer; `head` for the answer to a HEAD request (no body).
  Response Read(bool head = false) {
    bhttp::response_parser<bhttp::string_body> p;
    p.skip(head);
    p.body_limit(boost::none);
    beast::error_code ec;
    bhttp::read(socket_, buffer_, p, ec);
    EXPECT_FALSE(ec) << ec.message();
    return p.release();
  }
  Response Roundtrip(const std::string& raw, bool head = false) {
    Send(raw);
    return Read(head);
  }
  // A request with a Host header and the `extra` header lines.
  Response Get(const std::string& method, const std::string& target, const std::string& extra = "") {
    return Roundtrip(method + " " + target + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n", method == "HEAD");
  }
  // True when the server closed the connection (no more bytes, end of stream).
  // A server that keeps the connection open fails the check after 5 s:
  // Asio waits again whenever the socket's own read timeout ends a wait, so
  // the wait is bounded here instead.
  bool Closed() {
    char c;
    beast::error_code ec;
    if (buffer_.size() > 0) return false;
    pollfd ready{socket_.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, 5000) != 1) return false;
    socket_.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  int Native() { return socket_.native_handle(); }

 private:
  asio::io_context io_;
  tcp::socket socket_{io_};
  beast::flat_buffer buffer_;
};

}  // namespace testing_support
