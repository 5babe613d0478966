// The watchdog's judgement of the claim loop and the web server's thread,
// and the loop's beats as WatchClaimLoop places them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "node/cache.h"
#include "node/health.h"
#include "node/metrics.h"
#include "node/monitor.h"
#include "node/node.h"
#include "node/watchdog.h"

namespace {

using namespace std::chrono_literals;
using node::WatchClock;

TEST(Watchdog, Allowances) {
  // A claim may take its whole 10-second limit: never less than 15 s for the
  // loop, and half the interval when that is longer.
  EXPECT_EQ(node::Watchdog::LoopAllowance(1s), 15s);
  EXPECT_EQ(node::Watchdog::LoopAllowance(60s), 30s);
  EXPECT_EQ(node::Watchdog::WebAllowance(1s), 5s);
  EXPECT_EQ(node::Watchdog::WebAllowance(60s), 30s);
  EXPECT_EQ(node::Watchdog::WebBeatPeriod(1s), 250ms);
  EXPECT_EQ(node::Watchdog::WebBeatPeriod(60s), 1000ms);
  EXPECT_EQ(node::Watchdog::WebBeatPeriod(100ms), 100ms);
}

TEST(Watchdog, Healthy) {
  const auto t0 = WatchClock::now();
  const auto loop_stuck = t0 + node::Watchdog::LoopAllowance({}) + 1s;
  const auto web_stuck = t0 + node::Watchdog::WebAllowance({}) + 1s;
  {
    node::Watchdog dog;
    dog.loop.Beat(t0);
    dog.web.Beat(t0);
    EXPECT_TRUE(dog.Healthy(t0 + 1s));
    EXPECT_FALSE(dog.Healthy(loop_stuck)) << "a loop without beats";
    dog.loop.Pausing(true, t0);
    EXPECT_TRUE(dog.Healthy(t0 + 24h)) << "a loop in a pause";
    dog.loop.Pausing(false, t0 + 24h);
    EXPECT_TRUE(dog.Healthy(t0 + 24h + 1s));
  }
  {
    node::Watchdog dog;
    dog.loop.Pausing(true, t0);
    dog.web.Beat(t0);
    EXPECT_TRUE(dog.Healthy(web_stuck)) << "before the listen the web server's thread is not watched";
    dog.WebListening();
    const auto listened = WatchClock::now();
    EXPECT_TRUE(dog.Healthy(listened + 1s));
    EXPECT_FALSE(dog.Healthy(listened + node::Watchdog::WebAllowance({}) + 1s)) << "a web thread that stopped";
    dog.WebGone();
    EXPECT_TRUE(dog.Healthy(listened + 1h)) << "a web server that gave up: the loop goes on alone";
  }
}

TEST(Watchdog, StatusText) {
  node::HealthSnapshot h;
  const int64_t now = 1000;
  EXPECT_EQ(node::StatusText(h, now), "starting");
  h.state = "claiming";
  EXPECT_EQ(node::StatusText(h, now), "claiming");
  h.state = "retrying";
  h.failuresInRow = 4;
  h.lastError = "Post \"x\": refused";
  EXPECT_EQ(node::StatusText(h, now), "retrying, attempt 2 after: Post \"x\": refused");
  h.state = "backing-off";
  h.failuresInRow = 3;
  h.nextAttempt = 1300;
  EXPECT_EQ(node::StatusText(h, now), "backing off 300s after 3 failures in a row: Post \"x\": refused");
  h.state = "waiting";
  h.nextAttempt = 1060;
  EXPECT_EQ(node::StatusText(h, now), "waiting 60s for the next claim");
  h.nextAttempt = 0;
  EXPECT_EQ(node::StatusText(h, now), "waiting 0s for the next claim");
  h.state = "backing-off";
  const std::string prefix = "backing off 0s after 3 failures in a row: ";
  h.lastError = std::string(300, 'e');
  EXPECT_EQ(node::StatusText(h, now), prefix + std::string(100, 'e') + "...");
  // The validator's text goes to a terminal: its controls are escaped as in
  // the log, and the cut falls between characters.
  const struct {
    std::string error;
    std::string shown;
  } cases[] = {
      {"denied\x1b]0;owned\x07\r\nnext", "denied\\x1b]0;owned\\x07\\r\\nnext"},
      {std::string(99, 'e') + "\u00e9 and more", std::string(99, 'e') + "..."},
      {std::string(98, 'e') + "\u00e9 and more", std::string(98, 'e') + "\u00e9..."},
      {std::string(99, 'e') + "\x1b[2J", std::string(99, 'e') + "\\x1b..."},
      {"\xc2\x9b" "31m \xff", "\\u009b31m \\xff"},
  };
  for (const auto& c : cases) {
    h.lastError = c.error;
    EXPECT_EQ(node::StatusText(h, now), prefix + c.shown) << c.error;
  }
}

// The real wrapping of the loop's calls: a store that waits for cacheLock
// leaves the loop's last beat behind, so the watchdog stops vouching for it
// once the allowance has passed; a pause does not.
TEST(WatchClaimLoop, AStoreStuckOnTheCacheLockIsNotAlive) {
  node::Health health;
  std::atomic<int> pauses{0};
  std::atomic<bool> release{false};
  node::ClaimLoop loop;
  loop.claim = [] {
    common::ClaimResponse r;
    r.Amount = "5";
    r.NextClaimSeconds = 60;
    return base::Result<common::ClaimResponse>(r);
  };
  loop.store = [](const common::ClaimResponse&) { std::shared_lock wait(node::cacheLock); };
  loop.pause = [&](int64_t) {
    ++pauses;
    while (!release) std::this_thread::sleep_for(5ms);
  };
  loop.claimInterval = [] { return int64_t{300}; };
  loop.now = [] { return int64_t{1000}; };
  loop.health = &health;
  loop.cycles = 1;
  node::WatchClaimLoop(loop);

  node::Watchdog& dog = node::ProcessWatchdog();
  ASSERT_NE(node::ProcessMetrics().Text().find("reward_node_claims_total{outcome=\"success\"} 0\n"), std::string::npos);

  std::unique_lock<std::shared_mutex> held(node::cacheLock);
  std::thread runner([&] { node::RunClaimLoop(loop); });
  // The claim is counted once it ended; then the store waits for the lock.
  for (int i = 0; i < 500; ++i) {
    if (node::ProcessMetrics().Text().find("reward_node_claims_total{outcome=\"success\"} 1\n") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(50ms);
  const auto now = WatchClock::now();
  EXPECT_TRUE(dog.loop.Alive(now, 10s));
  EXPECT_FALSE(dog.loop.Alive(now + 15s, 10s)) << "stuck on the lock, yet alive";
  EXPECT_EQ(pauses, 0);

  held.unlock();
  for (int i = 0; i < 500 && pauses == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(pauses, 1);
  EXPECT_TRUE(dog.loop.Alive(WatchClock::now() + 24h, 10s)) << "a pause counts as alive";
  release = true;
  runner.join();
}

}  // namespace
