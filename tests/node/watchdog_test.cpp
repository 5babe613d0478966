// The watchdog's judgement of the claim loop and the web server's thread,
// and the loop's beats as the node's observer places them.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "node/cache.h"
#include "node/claim_loop.h"
#include "node/claim_observer.h"
#include "node/health.h"
#include "node/services.h"
#include "node/watchdog.h"
#include "tests/support/temp_dir.h"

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
  h.loopState = node::LoopState::kClaiming;
  EXPECT_EQ(node::StatusText(h, now), "claiming");
  h.loopState = node::LoopState::kRetrying;
  h.failuresInRow = 4;
  h.lastError = "Post \"x\": refused";
  EXPECT_EQ(node::StatusText(h, now), "retrying, attempt 2 after: Post \"x\": refused");
  h.loopState = node::LoopState::kBackingOff;
  h.failuresInRow = 3;
  h.nextAttempt = 1300;
  EXPECT_EQ(node::StatusText(h, now), "backing off 300s after 3 failures in a row: Post \"x\": refused");
  h.loopState = node::LoopState::kWaiting;
  h.nextAttempt = 1060;
  EXPECT_EQ(node::StatusText(h, now), "waiting 60s for the next claim");
  h.nextAttempt = 0;
  EXPECT_EQ(node::StatusText(h, now), "waiting 0s for the next claim");
  h.loopState = node::LoopState::kBackingOff;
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

// One claim that succeeds with an amount; its store waits for cacheLock and
// its pause until the test lets it go. Each tells the test when it begins.
struct StuckActions : node::ClaimActions {
  std::promise<void> storing;
  std::promise<void> pausing;
  std::promise<void> release;
  std::atomic<int> pauses{0};

  node::ClaimOutcome Claim() override {
    common::ClaimResponse r;
    r.Amount = "5";
    r.NextClaimSeconds = 60;
    return {r, true};
  }
  void Store(const common::ClaimResponse&) override {
    storing.set_value();
    std::shared_lock wait(node::cacheLock);
  }
  void Pause(int64_t) override {
    ++pauses;
    pausing.set_value();
    release.get_future().wait();
  }
  int64_t ClaimInterval() override { return 300; }
  int64_t Now() override { return 1000; }
};

// The node's observer around the loop's calls: a store that waits for
// cacheLock leaves the loop's last beat behind, so the watchdog stops
// vouching for it once the allowance has passed; a pause does not.
TEST(NodeObserver, AStoreStuckOnTheCacheLockIsNotAlive) {
  testing_support::TempDir dir{"rn-watch"};
  ASSERT_FALSE(dir.path.empty());
  node::Services services(dir.path + "/claims.sqlite3");
  node::NodeObserver observer(services, "0x00000000000000000000000000000000000000aa");
  StuckActions actions;
  std::future<void> storing = actions.storing.get_future();
  std::future<void> pausing = actions.pausing.get_future();
  node::Watchdog& dog = services.watchdog;
  ASSERT_NE(services.metrics.Text().find("reward_node_claims_total{outcome=\"success\"} 0\n"), std::string::npos);

  std::unique_lock<std::shared_mutex> held(node::cacheLock);
  std::thread runner([&] { node::RunClaimLoop(actions, observer, 1); });
  // The claim is counted once it ended; then the store waits for the lock.
  ASSERT_EQ(storing.wait_for(10s), std::future_status::ready);
  EXPECT_NE(services.metrics.Text().find("reward_node_claims_total{outcome=\"success\"} 1\n"), std::string::npos);
  const auto now = WatchClock::now();
  EXPECT_TRUE(dog.loop.Alive(now, 10s));
  EXPECT_FALSE(dog.loop.Alive(now + 15s, 10s)) << "stuck on the lock, yet alive";
  EXPECT_EQ(actions.pauses, 0);

  held.unlock();
  ASSERT_EQ(pausing.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(actions.pauses, 1);
  EXPECT_TRUE(dog.loop.Alive(WatchClock::now() + 24h, 10s)) << "a pause counts as alive";
  actions.release.set_value();
  runner.join();
}

}  // namespace
