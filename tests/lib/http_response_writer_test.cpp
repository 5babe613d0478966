// What the connection's writer puts on the wire: header values with line
// breaks in them cannot add headers of their own; a header block sits where
// it was set; a body bigger than the socket takes at once arrives whole; a
// body that ended with a file takes nothing more.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "lib/http/server/engine.h"
#include "tests/support/background_server.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The test reads the head the client got.
http::Task Headers(http::Context& ctx) {
  auto& h = ctx.Writer().Header();
  h.set("X-Plain", "nothing to mend, and a long value: Origin,X-Requested-With,content-type,Authorization");
  h.set("X-Crlf", "a\r\nInjected: yes");
  h.set("X-Lf", "b\nc\rd");
  co_await ctx.Writer().Write("ok");
}

const http::HeaderBlock kBlock{{"X-One", "1"}, {"X-Two", "2"}};
const http::HeaderBlock kOther{{"x-two", "other"}, {"Content-Language", "en"}};

http::Task Block(http::Context& ctx) {
  auto& h = ctx.Writer().Header();
  h.set("X-Before", "b");
  h.set("X-Two", "replaced by the block");
  ctx.Writer().SetHeaders(kBlock);
  h.set("X-After", "a");
  if (ctx.Req().raw_query == "again") h.set("X-One", "set again");
  if (ctx.Req().raw_query == "two") ctx.Writer().SetHeaders(kOther);
  co_await ctx.Writer().Write("ok");  // the test reads what the client got
}

// Position-dependent bytes, so that a piece sent twice or left out shows.
std::string Pattern(std::size_t n, std::size_t from) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (from + i) * 7 % 26);
  return out;
}

constexpr std::size_t kPiece = 64 * 1024, kPieces = 64;

http::Task Big(http::Context& ctx) {
  for (std::size_t i = 0; i < kPieces; ++i) {
    co_await ctx.Writer().Write(Pattern(kPiece, i * kPiece));
    if (ctx.Writer().Failed()) co_return;
  }
}

// A body bigger than the buffer from a file that holds it framed as a
// chunked body's last chunk too, and then a write more: the body has ended
// with the file. What Failed() said after each write is kept for the test.
constexpr std::size_t kEndSize = 5000;
std::atomic<int> end_failed{-1}, more_failed{-1};

http::Task FileEnd(http::Context& ctx) {
  const std::string body = Pattern(kEndSize, 0);
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  const std::string framed = size + body + "\r\n0\r\n\r\n";
  const int fd = ::memfd_create("end", MFD_CLOEXEC);
  if (fd < 0 || ::write(fd, framed.data(), framed.size()) != static_cast<ssize_t>(framed.size())) {
    ADD_FAILURE() << "memory file";
    co_return;
  }
  http::ResponseWriter& w = ctx.Writer();
  const http::FileRegion span{static_cast<int64_t>(std::strlen(size)), static_cast<int64_t>(body.size())};
  end_failed = co_await w.Write(http::Body::FileEnd(fd, span, {0, static_cast<int64_t>(framed.size())})) ? 1 : 0;
  more_failed = co_await w.Write("more") ? 1 : 0;
  ::close(fd);
}

// The server's end of the loopback connection `client`: the server runs in
// this process, so its socket is one of ours; -1 until it has accepted.
int ServerEnd(int client) {
  sockaddr_in mine{}, theirs{};
  socklen_t n = sizeof mine;
  if (::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &n) != 0) return -1;
  n = sizeof theirs;
  if (::getpeername(client, reinterpret_cast<sockaddr*>(&theirs), &n) != 0) return -1;
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_in local{}, peer{};
    socklen_t a = sizeof local, b = sizeof peer;
    if (fd == client || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &a) != 0) continue;
    if (local.sin_family != AF_INET || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &b) != 0) continue;
    if (local.sin_port == theirs.sin_port && peer.sin_port == mine.sin_port) return fd;
  }
  return -1;
}

// Waits until the server's end of `client` takes no more bytes: the server
// has filled the socket and waits for the client to read.
bool ServerMeetsAFullSocket(int client) {
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < deadline; std::this_thread::yield()) {
    pollfd p{ServerEnd(client), POLLOUT, 0};
    if (p.fd >= 0 && ::poll(&p, 1, 0) == 0) return true;
  }
  return false;
}

// The whole answer; with `fill`, the client reads only once the server has
// filled the socket.
std::string Raw(unsigned short port, const std::string& request, bool fill = false) {
  asio::io_context io;
  tcp::socket s(io);
  s.open(tcp::v4());
  // A small window: the socket is full long before the answer is.
  s.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(s, asio::buffer(request));
  if (fill) {
    EXPECT_TRUE(ServerMeetsAFullSocket(s.native_handle()));
  }
  std::string out;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(out), ec);
  return out;
}

std::string RawHead(unsigned short port, const std::string& request) {
  const std::string out = Raw(port, request);
  return out.substr(0, out.find("\r\n\r\n") + 2);
}

// The body of a chunked answer; "!" when the framing is broken.
std::string Unchunk(std::string_view raw) {
  std::size_t at = raw.find("\r\n\r\n");
  if (at == std::string_view::npos) return "!";
  at += 4;
  std::string body;
  for (;;) {
    const std::size_t eol = raw.find("\r\n", at);
    if (eol == std::string_view::npos) return "!";
    const std::size_t n = std::stoul(std::string(raw.substr(at, eol - at)), nullptr, 16);
    if (n == 0) return raw.substr(eol + 2) == "\r\n" ? body : "!";
    if (raw.size() < eol + 2 + n + 2 || raw.substr(eol + 2 + n, 2) != "\r\n") return "!";
    body.append(raw.substr(eol + 2, n));
    at = eol + 2 + n + 2;
  }
}

TEST(ResponseHead, LineBreaksInValuesBecomeBlanks) {
  auto engine = std::make_unique<http::Engine>();
  engine->Handle("GET", "/h", Headers);
  testing_support::BackgroundServer server;
  const base::Result<uint16_t> port = server.ServeOnLoopback(std::move(engine));
  ASSERT_TRUE(port.Ok()) << port.Err().Text();
  const std::string head = RawHead(*port, "GET /h HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_NE(head.find("\r\nX-Plain: nothing to mend, and a long value: Origin,X-Requested-With,content-type,"
                      "Authorization\r\n"),
            std::string::npos)
      << head;
  EXPECT_NE(head.find("\r\nX-Crlf: a  Injected: yes\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nX-Lf: b c d\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("\r\nInjected:"), std::string::npos) << head;
  EXPECT_EQ(server.Stop().Text(), "");
}

class WriterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto engine = std::make_unique<http::Engine>();  // serves until TearDownTestSuite stops it
    engine->Handle("GET", "/block", Block);
    engine->Handle("GET", "/big", Big);
    engine->Handle("GET", "/end", FileEnd);
    ASSERT_EQ(server_.ServeOnLoopback(std::move(engine), port_).Text(), "");
  }
  static void TearDownTestSuite() { EXPECT_EQ(server_.Stop().Text(), ""); }
  static unsigned short port_;
  static testing_support::BackgroundServer server_;
};
unsigned short WriterTest::port_ = 0;
testing_support::BackgroundServer WriterTest::server_;

TEST_F(WriterTest, HeaderBlockKeepsItsPlaceAndYieldsToALaterSet) {
  const std::string head = RawHead(port_, "GET /block HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_NE(head.find("\r\nX-Before: b\r\nX-One: 1\r\nX-Two: 2\r\nX-After: a\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("replaced"), std::string::npos) << head;
  const std::string again =
      RawHead(port_, "GET /block?again HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_NE(again.find("\r\nX-Before: b\r\nX-Two: 2\r\nX-After: a\r\nX-One: set again\r\n"), std::string::npos)
      << again;
  EXPECT_EQ(again.find("X-One: 1"), std::string::npos) << again;
  // A second block replaces the first one's header of the same name.
  const std::string two = RawHead(port_, "GET /block?two HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_NE(two.find("\r\nX-Before: b\r\nX-One: 1\r\nX-After: a\r\nx-two: other\r\nContent-Language: en\r\n"),
            std::string::npos)
      << two;
  EXPECT_EQ(two.find("X-Two: 2"), std::string::npos) << two;
}

TEST_F(WriterTest, BodyBiggerThanTheSocketTakesArrivesWhole) {
  // The client reads only once the server met a full socket: it sends the
  // rest piece by piece, a write cut short in the middle.
  const std::string raw = Raw(port_, "GET /big HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", true);
  const std::string body = Unchunk(raw);
  ASSERT_EQ(body.size(), kPiece * kPieces) << raw.substr(0, 300);
  EXPECT_TRUE(body == Pattern(kPiece * kPieces, 0));
}

TEST_F(WriterTest, NothingFollowsABodyThatEndedWithAFile) {
  const std::string raw = Raw(port_, "GET /end HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  // The file's own last chunk ends the body: no bytes of the later write,
  // and no second last chunk.
  EXPECT_EQ(Unchunk(raw), Pattern(kEndSize, 0)) << raw.substr(0, 300);
  EXPECT_EQ(end_failed, 0);
  EXPECT_EQ(more_failed, 1);
}

}  // namespace
