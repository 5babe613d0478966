// The server's bounds: the connection cap and who goes when it is reached,
// and the time limits for a request head and an idle connection, on an
// engine with small limits over loopback.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/http/connection_set.h"
#include "lib/http/engine.h"
#include "lib/http/server_limits.h"
#include "tests/support/loopback_client.h"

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

// Entries over sockets that were never opened: closing one only marks it.
struct SetFixture {
  explicit SetFixture(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      sockets.push_back(std::make_unique<tcp::socket>(io));
      sockets.back()->open(tcp::v4());
      entries.push_back(std::make_unique<http::ConnectionSet::Entry>(*sockets.back()));
    }
  }
  bool Open(std::size_t i) const { return sockets[i]->is_open(); }
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> sockets;
  std::vector<std::unique_ptr<http::ConnectionSet::Entry>> entries;
};

TEST(ConnectionSet, WhenFullTheLongestWaitingGoesAndBusyOnesStay) {
  SetFixture f(4);
  http::ConnectionSet set(3);
  const auto later = Clock::now() + 1h;
  for (std::size_t i = 0; i < 3; ++i) set.Add(*f.entries[i]);
  set.Wait(*f.entries[1], later);  // waiting longest
  set.Wait(*f.entries[2], later);
  set.Wait(*f.entries[0], later);
  set.Busy(*f.entries[0]);  // a request came in
  set.Wait(*f.entries[1], later);  // answered; waits again, now the newest
  ASSERT_TRUE(set.MakeRoom());
  EXPECT_FALSE(f.Open(2));
  EXPECT_TRUE(f.Open(0) && f.Open(1));
  EXPECT_EQ(set.Size(), 2u);
  set.Add(*f.entries[3]);
  set.Busy(*f.entries[1]);
  // 0 and 3 busy, 1 busy: nobody waits, so the newcomer must go.
  EXPECT_FALSE(set.MakeRoom());
  EXPECT_EQ(set.Size(), 3u);
  // Removing an entry the set closed counts it once.
  set.Remove(*f.entries[2]);
  EXPECT_EQ(set.Size(), 3u);
  for (std::size_t i : {0u, 1u, 3u}) set.Remove(*f.entries[i]);
  EXPECT_EQ(set.Size(), 0u);
}

TEST(ConnectionSet, ClosingConnectionsGoFirst) {
  SetFixture f(3);
  http::ConnectionSet set(3);
  for (auto& e : f.entries) set.Add(*e);
  set.Wait(*f.entries[0], Clock::now() + 1h);
  set.Closing(*f.entries[1]);  // answered, reading the client's last bytes
  ASSERT_TRUE(set.MakeRoom());
  EXPECT_FALSE(f.Open(1));
  EXPECT_TRUE(f.Open(0) && f.Open(2));
  for (std::size_t i : {0u, 1u, 2u}) set.Remove(*f.entries[i]);
}

TEST(ConnectionSet, ExpireClosesOnlyWaitingConnectionsPastTheirDeadline) {
  SetFixture f(3);
  http::ConnectionSet set(10);
  const auto now = Clock::now();
  for (auto& e : f.entries) set.Add(*e);
  set.Wait(*f.entries[0], now + 10s);
  set.Wait(*f.entries[1], now + 10s);
  set.Extend(*f.entries[1], now + 1s);  // bytes came: the shorter head limit
  // entry 2 is busy: no deadline applies
  set.Expire(now + 5s);
  EXPECT_TRUE(f.Open(0));
  EXPECT_FALSE(f.Open(1));
  EXPECT_TRUE(f.Open(2));
  set.Expire(now + 1h);
  EXPECT_FALSE(f.Open(0));
  EXPECT_TRUE(f.Open(2));
  EXPECT_EQ(set.Size(), 1u);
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
  (void)co_await ctx.Data(200, "text/plain", "slow");
}

http::Task Fast(http::Context& ctx) { (void)co_await ctx.Data(200, "text/plain", "fast"); }

class SmallLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    http::ServerLimits limits;
    limits.max_head_bytes = 1024;
    limits.head_timeout = 300ms;
    limits.idle_timeout = 600ms;
    limits.max_connections = 3;
    engine_ = std::make_unique<http::Engine>(limits);
    engine_->Handle("GET", "/fast", Fast);
    engine_->Handle("GET", "/slow", Slow);
    auto port = engine_->Bind("127.0.0.1:0");
    ASSERT_TRUE(port.Ok()) << port.Err().Text();
    port_ = *port;
    serving_ = std::thread([this] { EXPECT_FALSE(engine_->Serve()); });
  }
  void TearDown() override {
    engine_->Stop();
    serving_.join();
  }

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

}  // namespace
