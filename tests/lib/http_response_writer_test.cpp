// The head the connection's writer puts on the wire: header values with line
// breaks in them cannot add headers of their own.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <thread>

#include "lib/http/engine.h"
#include "tests/support/loopback_client.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

http::Task Headers(http::Context& ctx) {
  auto& h = ctx.Writer().Header();
  h.set("X-Plain", "nothing to mend, and a long value: Origin,X-Requested-With,content-type,Authorization");
  h.set("X-Crlf", "a\r\nInjected: yes");
  h.set("X-Lf", "b\nc\rd");
  co_await ctx.Writer().Write("ok");
}

std::string RawHead(unsigned short port, const std::string& request) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(s, asio::buffer(request));
  std::string out;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(out), ec);
  return out.substr(0, out.find("\r\n\r\n") + 2);
}

TEST(ResponseHead, LineBreaksInValuesBecomeBlanks) {
  const unsigned short port = testing_support::FreePort();
  auto* engine = new http::Engine();  // serves until the process ends
  engine->Handle("GET", "/h", Headers);
  std::thread([engine, port] { engine->Listen("127.0.0.1:" + std::to_string(port)); }).detach();
  testing_support::LoopbackClient wait_until_listening(port);
  const std::string head = RawHead(port, "GET /h HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_NE(head.find("\r\nX-Plain: nothing to mend, and a long value: Origin,X-Requested-With,content-type,"
                      "Authorization\r\n"),
            std::string::npos)
      << head;
  EXPECT_NE(head.find("\r\nX-Crlf: a  Injected: yes\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nX-Lf: b c d\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("\r\nInjected:"), std::string::npos) << head;
}

}  // namespace
