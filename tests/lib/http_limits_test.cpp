// The server's bounds: the connection cap and who goes when it is reached,
// and the time limits for a request head, an idle connection, a request body
// and an answer the client stops taking, on an engine with small limits over
// loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/http/server/connection_set.h"
#include "lib/http/server/engine.h"
#include "lib/http/server/server_limits.h"
#include "tests/support/loopback_client.h"
#include "tests/support/loopback_listener.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Client = testing_support::LoopbackClient;
using namespace std::chrono_literals;

TEST(ConnectionCap, KeepsDescriptorsInReserve) {
  const struct {
    std::size_t max, reserve, open_files, want;
  } cases[] = {
      {512, 64, 1024, 512},  // the common soft limit leaves the cap as it is
      {512, 64, 256, 192},
      {512, 64, 0, 512},  // no limit
      {512, 64, 64, 1},   // never none
      {512, 64, 20, 1},
  };
  for (const auto& c : cases) {
    http::ServerLimits limits;
    limits.max_connections = c.max;
    limits.reserved_descriptors = c.reserve;
    EXPECT_EQ(http::ConnectionCap(limits, c.open_files), c.want) << c.open_files;
  }
}

// Test handlers drop their writes' errors: the writer keeps them, and the
// tests look at what reached the client.
// Requests in the slow handler, and whether it may answer: it stays busy
// until the test says so (or five seconds pass).
std::atomic<int> slow_entered{0};
std::atomic<bool> slow_release{false};

http::Task Slow(http::Context& ctx) {
  ++slow_entered;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 500 && !slow_release; ++i) {
    timer.expires_after(10ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_await ctx.Data(200, "text/plain", "slow");
}

http::Task Fast(http::Context& ctx) { co_await ctx.Data(200, "text/plain", "fast"); }

// Answers with the size of the request's body.
http::Task Echo(http::Context& ctx) {
  auto body = co_await ctx.ReadBody(1 << 20);
  // Computed before the co_await: g++ 12 destroys a temporary of a
  // conditional expression inside one twice.
  std::string text = body ? std::to_string(body->size()) : body.Err().Text();
  co_await ctx.Data(body ? 200 : 400, "text/plain", text);
}

// An answer far bigger than what loopback sockets hold, in the pieces a
// handler streams; it ends at the first failed write.
constexpr std::size_t kBigPiece = 64 << 10, kBigPieces = 1024;

http::Task Big(http::Context& ctx) {
  const std::string piece(kBigPiece, 'b');
  ctx.Writer().Header().set("Content-Length", std::to_string(kBigPiece * kBigPieces));
  for (std::size_t i = 0; i < kBigPieces; ++i) {
    co_await ctx.Writer().Write(piece);
    if (ctx.Writer().Failed()) co_return;
  }
}

class SmallLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    http::ServerLimits limits;
    limits.max_head_bytes = 1024;
    limits.head_timeout = 300ms;
    limits.idle_timeout = 600ms;
    limits.body_timeout = 300ms;
    limits.write_stall_timeout = 300ms;
    limits.max_connections = 3;
    Tune(limits);
    engine_ = std::make_unique<http::Engine>(limits);
    engine_->Handle("GET", "/fast", Fast);
    engine_->Handle("GET", "/slow", Slow);
    engine_->Handle("POST", "/echo", Echo);
    engine_->Handle("GET", "/big", Big);
    auto port = engine_->Bind("127.0.0.1:0");
    ASSERT_TRUE(port.Ok()) << port.Err().Text();
    port_ = *port;
    serving_ = std::thread([this] { EXPECT_FALSE(engine_->Serve()); });
  }
  void TearDown() override {
    engine_->Stop();
    serving_.join();
  }
  virtual void Tune(http::ServerLimits&) {}

  // Seconds until the server closes the client's connection (at most 5).
  static double SecondsUntilClosed(Client& client) {
    const auto start = Clock::now();
    EXPECT_TRUE(client.Closed());
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  std::unique_ptr<http::Engine> engine_;
  std::thread serving_;
  unsigned short port_ = 0;
};

TEST_F(SmallLimits, HeadLongerThanTheLimitGets431) {
  Client client(port_);
  auto r = client.Roundtrip("GET /fast HTTP/1.1\r\nHost: t\r\nX: " + std::string(1100, 'a') + "\r\n\r\n");
  EXPECT_EQ(r.result_int(), 431u);
  EXPECT_TRUE(client.Closed());
  Client fine(port_);
  EXPECT_EQ(fine.Roundtrip("GET /fast HTTP/1.1\r\nHost: t\r\nX: " + std::string(900, 'a') + "\r\n\r\n").body(),
            "fast");
}

TEST_F(SmallLimits, TimeLimits) {
  {
    // Nothing at all, or a head that never ends: the head limit.
    Client silent(port_);
    Client partial(port_);
    partial.Send("GET /fast HTTP/1.1\r\n");
    const double silent_for = SecondsUntilClosed(silent);
    EXPECT_GT(silent_for, 0.1);
    EXPECT_LT(silent_for, 2.0);
    EXPECT_LT(SecondsUntilClosed(partial), 2.0);
  }
  {
    // A head sent a byte at a time does not restart the limit with each byte.
    Client dribble(port_);
    const std::string head = "GET /fast HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(100, 'p') + "\r\n\r\n";
    const auto start = Clock::now();
    std::size_t sent = 0;
    for (; sent < head.size() && Clock::now() - start < 3s; ++sent) {
      if (::send(dribble.Native(), head.data() + sent, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_LT(sent, head.size());
    EXPECT_TRUE(dribble.Closed());
  }
  {
    // Between requests the idle limit applies, and a request in time is served.
    Client kept(port_);
    EXPECT_EQ(kept.Roundtrip("GET /fast HTTP/1.1\r\nHost: t\r\n\r\n").body(), "fast");
    std::this_thread::sleep_for(400ms);  // past the head limit, within the idle one
    EXPECT_EQ(kept.Roundtrip("GET /fast HTTP/1.1\r\nHost: t\r\n\r\n").body(), "fast");
    const double idle_for = SecondsUntilClosed(kept);
    EXPECT_GT(idle_for, 0.3);
    EXPECT_LT(idle_for, 3.0);
  }
}

TEST_F(SmallLimits, CapClosesTheLongestWaitingConnectionOrTheNewcomer) {
  {
    Client oldest(port_);
    Client second(port_);
    Client third(port_);
    // Served in order of arrival, so "oldest" has waited longest.
    EXPECT_EQ(second.Roundtrip("GET /fast HTTP/1.1\r\nHost: t\r\n\r\n").body(), "fast");
    EXPECT_EQ(third.Roundtrip("GET /fast HTTP/1.1\r\nHost: t\r\n\r\n").body(), "fast");
    Client newcomer(port_);
    EXPECT_EQ(newcomer.Roundtrip("GET /fast HTTP/1.1\r\nHost: t\r\n\r\n").body(), "fast");
    EXPECT_LT(SecondsUntilClosed(oldest), 0.2);
    EXPECT_EQ(second.Roundtrip("GET /fast HTTP/1.1\r\nHost: t\r\n\r\n").body(), "fast");
  }
  // Every connection busy: the newcomer is closed at once, the busy ones are answered.
  slow_entered = 0;
  slow_release = false;
  std::vector<std::unique_ptr<Client>> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(std::make_unique<Client>(port_));
    busy.back()->Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  for (auto end = Clock::now() + 5s; slow_entered < 3 && Clock::now() < end;) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(slow_entered, 3);
  Client turned_away(port_);
  EXPECT_LT(SecondsUntilClosed(turned_away), 0.5);
  slow_release = true;
  for (auto& c : busy) EXPECT_EQ(c->Read().body(), "slow");
}

// True when the server closes the connection within five seconds without
// sending anything more; unlike the client's own look, never waits longer.
bool ClosedSoon(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return false;
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

TEST_F(SmallLimits, RequestBodyTimeLimit) {
  const std::string head = "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n";
  {
    // A body that stops short, or one that never starts after the client
    // was told to go on: closed at the body limit, unanswered.
    const auto start = Clock::now();
    Client partial(port_);
    partial.Send(head + "\r\n" + std::string(40, 'x'));
    Client told(port_);
    told.Send(head + "Expect: 100-continue\r\n\r\n");
    char line[26] = {};
    ASSERT_EQ(::recv(told.Native(), line, 25, MSG_WAITALL), 25);
    EXPECT_STREQ(line, "HTTP/1.1 100 Continue\r\n\r\n");
    for (Client* c : {&partial, &told}) {
      EXPECT_TRUE(ClosedSoon(c->Native()));
      const double open_for = std::chrono::duration<double>(Clock::now() - start).count();
      EXPECT_GT(open_for, 0.25);
      EXPECT_LT(open_for, 2.0);
    }
  }
  {
    // The limit is for the whole body: a byte at a time does not restart it.
    Client dribble(port_);
    dribble.Send(head + "\r\n");
    const auto start = Clock::now();
    int sent = 0;
    for (; sent < 100 && Clock::now() - start < 3s; ++sent) {
      if (::send(dribble.Native(), "x", 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_LT(sent, 100);
    EXPECT_TRUE(ClosedSoon(dribble.Native()));
  }
  // A body in time is read whole, and the connection carries on.
  Client fine(port_);
  EXPECT_EQ(fine.Roundtrip(head + "\r\n" + std::string(100, 'x')).body(), "100");
  EXPECT_EQ(fine.Roundtrip("GET /fast HTTP/1.1\r\nHost: t\r\n\r\n").body(), "fast");
}

// A client of the big answer with a small receive buffer of its own, so
// that the kernel passes on what it reads in small steps.
class BigReader {
 public:
  explicit BigReader(unsigned short port) : fd_(testing_support::ConnectOnLoopback(port, 64 << 10)) {
    EXPECT_GE(fd_, 0);
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string request = "GET /big HTTP/1.1\r\nHost: t\r\n\r\n";
    EXPECT_EQ(::send(fd_, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  }
  ~BigReader() { ::close(fd_); }
  BigReader(const BigReader&) = delete;
  BigReader& operator=(const BigReader&) = delete;

  // Reads until the server closes or `most` bytes came in all, `each` at a
  // time with `pause` after each read.
  void Read(std::size_t most, std::size_t each = 1 << 20, std::chrono::milliseconds pause = 0ms) {
    std::vector<char> buf(each);
    while (got < most) {
      const ssize_t n = ::recv(fd_, buf.data(), std::min(each, most - got), 0);
      if (n <= 0) {
        closed = n == 0 || errno == ECONNRESET;
        return;
      }
      got += static_cast<std::size_t>(n);
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
  }
  // Whether the answer began: peeking takes nothing, so the answer does not
  // move for it.
  bool Began() {
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK) == 1;
  }

  std::size_t got = 0;  // head and body
  bool closed = false;

 private:
  int fd_;
};

constexpr std::size_t kBigWhole = kBigPiece * kBigPieces;

TEST_F(SmallLimits, AnswerStallTimeLimit) {
  {
    // A client that takes nothing for longer than the limit loses the rest
    // of its answer: what the sockets held, then the close.
    BigReader stopped(port_);
    std::this_thread::sleep_for(1s);  // the client not reading is the case under test
    stopped.Read(kBigWhole);
    EXPECT_TRUE(stopped.closed);
    EXPECT_LT(stopped.got, kBigWhole / 2);
  }
  {
    // One that takes a little at a time, more often than the limit, gets it
    // all, though the server's socket stays full for longer than the limit.
    BigReader slow(port_);
    slow.Read(2 << 20, 32 << 10, 20ms);
    EXPECT_FALSE(slow.closed);
    slow.Read(kBigWhole + 1000);  // until the idle limit ends the connection
    EXPECT_GT(slow.got, kBigWhole);  // the head and the whole body
  }
}

// Whether a new connection gets its answer, rather than being turned away.
bool FastAnswered(unsigned short port) {
  const int fd = testing_support::ConnectOnLoopback(port);
  if (fd < 0) return false;
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string request = "GET /fast HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  char buf[256];
  ssize_t n = -1;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    n = ::recv(fd, buf, sizeof buf, MSG_WAITALL);
  }
  ::close(fd);
  const std::string_view got(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  return got.starts_with("HTTP/1.1 200 OK\r\n") && got.ends_with("\r\n\r\nfast");
}

// Time limits too long to end anything while the test runs: only the cap
// closes connections.
class CapOnly : public SmallLimits {
  void Tune(http::ServerLimits& limits) override {
    limits.body_timeout = 1h;
    limits.write_stall_timeout = 1h;
  }
};

TEST_F(CapOnly, MakesRoomFromStuckBodiesAndStalledAnswers) {
  slow_entered = 0;
  slow_release = false;
  Client computing(port_);
  computing.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  Client body(port_);
  body.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n");
  char buf[25];
  ASSERT_EQ(::recv(body.Native(), buf, sizeof buf, MSG_WAITALL), 25);  // its body is being read
  BigReader stalled(port_);
  ASSERT_TRUE(stalled.Began());
  // Full: the body's reader goes for a newcomer, not a handler at work.
  Client computing_too(port_);
  computing_too.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(ClosedSoon(body.Native()));
  for (auto end = Clock::now() + 5s; slow_entered < 2 && Clock::now() < end;) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(slow_entered, 2);
  // Then the answer, once it made no progress for the grace (its client's
  // kernel takes bytes for a while first); newcomers are turned away until
  // then.
  const auto start = Clock::now();
  while (!FastAnswered(port_) && Clock::now() - start < 5s) std::this_thread::sleep_for(50ms);
  EXPECT_LT(Clock::now() - start, 5s);
  stalled.Read(kBigWhole);
  EXPECT_TRUE(stalled.closed);
  EXPECT_LT(stalled.got, kBigWhole / 2);
  slow_release = true;
  EXPECT_EQ(computing.Read().body(), "slow");
  EXPECT_EQ(computing_too.Read().body(), "slow");
}

}  // namespace
