// The bookkeeping of a listener's connections: who goes when the cap is
// reached, and who is closed when its client kept it waiting too long.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "lib/http/server/connection_set.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = http::ConnectionSet::Clock;
using namespace std::chrono_literals;

// Entries over sockets that were never connected: closing one only marks it.
struct SetFixture {
  explicit SetFixture(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      sockets.push_back(std::make_unique<tcp::socket>(io));
      sockets.back()->open(tcp::v4());
      entries.push_back(std::make_unique<http::ConnectionSet::Entry>(*sockets.back()));
    }
  }
  bool Open(std::size_t i) const { return sockets[i]->is_open(); }
  http::ConnectionSet::Entry& operator[](std::size_t i) { return *entries[i]; }
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> sockets;
  std::vector<std::unique_ptr<http::ConnectionSet::Entry>> entries;
};

TEST(ConnectionSet, WhenFullTheLongestWaitingGoesAndBusyOnesStay) {
  SetFixture f(4);
  http::ConnectionSet set(3);
  const auto now = Clock::now();
  const auto later = now + 1h;
  for (std::size_t i = 0; i < 3; ++i) set.Add(f[i]);
  set.Wait(f[1], later);  // waiting longest
  set.Wait(f[2], later);
  set.Wait(f[0], later);
  set.Busy(f[0]);         // a request came in
  set.Wait(f[1], later);  // answered; waits again, now the newest
  ASSERT_TRUE(set.MakeRoom(now));
  EXPECT_FALSE(f.Open(2));
  EXPECT_TRUE(f.Open(0) && f.Open(1));
  EXPECT_EQ(set.Size(), 2u);
  set.Add(f[3]);
  set.Busy(f[1]);
  // 0 and 3 busy, 1 busy: nobody waits, so the newcomer must go.
  EXPECT_FALSE(set.MakeRoom(now));
  EXPECT_EQ(set.Size(), 3u);
  // Removing an entry the set closed counts it once.
  set.Remove(f[2]);
  EXPECT_EQ(set.Size(), 3u);
  for (std::size_t i : {0u, 1u, 3u}) set.Remove(f[i]);
  EXPECT_EQ(set.Size(), 0u);
}

TEST(ConnectionSet, ClosingConnectionsGoFirst) {
  SetFixture f(3);
  http::ConnectionSet set(3);
  for (auto& e : f.entries) set.Add(*e);
  set.Wait(f[0], Clock::now() + 1h);
  set.Closing(f[1]);  // answered, reading the client's last bytes
  ASSERT_TRUE(set.MakeRoom(Clock::now()));
  EXPECT_FALSE(f.Open(1));
  EXPECT_TRUE(f.Open(0) && f.Open(2));
  for (std::size_t i : {0u, 1u, 2u}) set.Remove(f[i]);
}

// A full set with a connection in every state: each call makes room by
// closing the next in line, until only those that are getting on with
// their work are left.
TEST(ConnectionSet, EvictionOrder) {
  enum : std::size_t { kBusy, kBodyNewer, kStalledLong, kWaiting, kBodyOlder, kClosing, kStalledShort, kCount };
  const std::vector<std::size_t> order = {kClosing, kWaiting, kBodyOlder, kBodyNewer, kStalledLong};
  SetFixture f(kCount + order.size());  // newcomers, busy, past the first kCount
  http::ConnectionSet set(kCount);
  const auto now = Clock::now();
  for (std::size_t i = 0; i < kCount; ++i) set.Add(f[i]);
  set.ReadingBody(f[kBodyOlder], now + 10s);
  set.ReadingBody(f[kBodyNewer], now + 10s);
  set.Stalled(f[kStalledLong], now - 5s, 60s);
  set.Stalled(f[kStalledShort], now - 500ms, 60s);
  set.Wait(f[kWaiting], now + 1h);
  set.Closing(f[kClosing]);
  for (std::size_t i = 0; i < order.size(); ++i) {
    ASSERT_TRUE(set.MakeRoom(now)) << order[i];
    EXPECT_FALSE(f.Open(order[i])) << order[i];
    EXPECT_EQ(set.Size(), kCount - 1);
    set.Add(f[kCount + i]);
  }
  // A handler computing, and an answer stalled for less than the grace:
  // the newcomer goes instead.
  EXPECT_FALSE(set.MakeRoom(now));
  EXPECT_TRUE(f.Open(kBusy) && f.Open(kStalledShort));
  // The stalled answer moves again, and is no longer a candidate.
  set.Moving(f[kStalledShort]);
  EXPECT_FALSE(set.MakeRoom(now + 1h));
  EXPECT_TRUE(f.Open(kStalledShort));
  set.Stalled(f[kStalledShort], now, 60s);
  EXPECT_FALSE(set.MakeRoom(now + http::ConnectionSet::kEvictableStall - 1ms));
  ASSERT_TRUE(set.MakeRoom(now + http::ConnectionSet::kEvictableStall));
  EXPECT_FALSE(f.Open(kStalledShort));
  EXPECT_TRUE(f.Open(kBusy));
  set.CloseAll();
}

TEST(ConnectionSet, ExpireClosesConnectionsPastTheirDeadline) {
  enum : std::size_t {
    kWaitingLong, kWaitingExtended, kBodyLate, kBodyInTime, kStalledLate, kStalledInTime, kStalledMovedOn,
    kBusy, kClosing, kWaitingNotStalled, kCount
  };
  SetFixture f(kCount);
  http::ConnectionSet set(100);
  const auto now = Clock::now();
  for (auto& e : f.entries) set.Add(*e);
  set.Wait(f[kWaitingLong], now + 10s);
  set.Wait(f[kWaitingExtended], now + 10s);
  set.Extend(f[kWaitingExtended], now + 1s);  // bytes came: the shorter head limit
  set.ReadingBody(f[kBodyLate], now + 1s);
  set.ReadingBody(f[kBodyInTime], now + 10s);
  set.Stalled(f[kStalledLate], now, 1s);
  set.Stalled(f[kStalledInTime], now, 10s);
  set.Stalled(f[kStalledMovedOn], now, 1s);
  set.Moving(f[kStalledMovedOn]);  // bytes went: busy, with no deadline
  set.Closing(f[kClosing]);        // bounded by the connection itself
  set.Wait(f[kWaitingNotStalled], now + 10s);
  set.Stalled(f[kWaitingNotStalled], now, 1s);  // only a busy connection is marked
  set.Extend(f[kBodyInTime], now + 1s);         // only a waiting one is extended
  set.Expire(now + 5s);
  for (std::size_t i = 0; i < kCount; ++i) {
    const bool late = i == kWaitingExtended || i == kBodyLate || i == kStalledLate;
    EXPECT_EQ(f.Open(i), !late) << i;
  }
  set.Expire(now + 1h);
  for (std::size_t i = 0; i < kCount; ++i) {
    const bool never = i == kStalledMovedOn || i == kBusy || i == kClosing;
    EXPECT_EQ(f.Open(i), never) << i;
  }
  EXPECT_EQ(set.Size(), 3u);
  set.CloseAll();
  EXPECT_EQ(set.Size(), 0u);
}

}  // namespace
