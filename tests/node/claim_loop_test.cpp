// The claim loop's rules, run with a scripted claimer that takes a second
// per call and a pause that only moves the clock.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "lib/log/log.h"
#include "node/budgets.h"
#include "node/health.h"
#include "node/claim_loop.h"
#include "node/claim_observer.h"
#include "node/services.h"
#include "tests/support/temp_dir.h"

namespace {

using common::ClaimResponse;
using Result = base::Result<ClaimResponse>;

// The loop's actions, scripted, and an observer that hands each event to
// the node's own (health record, metrics, ledger, watchdog) and notes what
// it saw, so that the health record can be read at each step.
struct ScriptedLoop : node::ClaimActions, node::ClaimObserver {
  std::deque<node::ClaimOutcome> script;
  std::vector<int64_t> pauses;
  std::vector<ClaimResponse> stored;
  std::vector<std::string> events;  // what happened, in order
  std::vector<node::HealthSnapshot> at_pause;
  std::vector<node::HealthSnapshot> at_claim;
  std::vector<node::HealthSnapshot> at_record;
  testing_support::TempDir dir{"rn-loop"};
  node::Services services{dir.path + "/claims.sqlite3"};
  node::NodeObserver observer{services, "0x00000000000000000000000000000000000000aa"};
  node::Health& health = services.health;
  int64_t clock = 1000;
  int64_t interval = 300;
  std::vector<int64_t> pause_clock;
  std::vector<std::string> log;

  node::ClaimOutcome Claim() override {
    at_claim.push_back(health.Snapshot());
    events.push_back("claim");
    ++clock;  // every call takes a second
    node::ClaimOutcome r = script.front();
    script.pop_front();
    return r;
  }
  void Pause(int64_t s) override {
    at_pause.push_back(health.Snapshot());
    events.push_back("pause " + std::to_string(s));
    pauses.push_back(s);
    pause_clock.push_back(clock);
    if (s > 0) clock += s;
  }
  int64_t ClaimInterval() override { return interval; }
  void Store(const ClaimResponse& r) override {
    events.push_back("store");
    stored.push_back(r);
  }
  int64_t Now() override { return clock; }

  void OnAttemptStarted(const node::AttemptStarted& e) override { observer.OnAttemptStarted(e); }
  void OnAttemptEnded(const node::AttemptEnded& e) override {
    observer.OnAttemptEnded(e);
    at_record.push_back(health.Snapshot());
    const Result& r = e.outcome.response;
    events.push_back(r ? "record ok" : "record " + r.Err().Text());
  }
  void OnStoring(const ClaimResponse& r) override {
    observer.OnStoring(r);
    events.push_back("storing");
  }
  void OnStored(const ClaimResponse& r) override {
    observer.OnStored(r);
    events.push_back("stored");
  }
  void OnPausing(const node::Pause& p) override {
    observer.OnPausing(p);
    events.push_back(p.kind == node::Pause::Kind::kWaiting ? "pausing to wait" : "pausing to back off");
  }
  void OnResumed(const node::Pause& p) override {
    observer.OnResumed(p);
    events.push_back("resumed");
  }

  void Go(int64_t cycles, int64_t claim_interval = 300) {
    ASSERT_FALSE(dir.path.empty());
    char path[] = "/tmp/rn-loop-log-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    logging::SetOutputFd(fd);
    interval = claim_interval;
    node::RunClaimLoop(*this, *this, cycles);
    logging::SetOutputFd(2);
    ::close(fd);
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) log.push_back(line.substr(20));  // past the time stamp
    ::unlink(path);
  }
};

node::ClaimOutcome Fail(const char* text, bool answered = false) { return {base::Error(text), answered}; }
node::ClaimOutcome Answer(ClaimResponse r) { return {std::move(r), true}; }

TEST(ClaimLoop, ThreeFailuresThenTheClaimInterval) {
  ScriptedLoop run;
  run.script = {Fail("a"), Fail("b"), Fail("c"), Answer({"5", "", 60})};
  run.Go(2, 300);
  EXPECT_EQ(run.pauses, (std::vector<int64_t>{300, 60}));
  EXPECT_EQ(run.log, (std::vector<std::string>{"a", "b", "c", "Claim success!", "Amount: 5", "Proof: ",
                                               "Next claim in 60s"}));
  // The second and third attempts follow at once and show as retries while
  // they run; so does the first attempt after the back-off.
  ASSERT_EQ(run.at_claim.size(), 4u);
  EXPECT_EQ(run.at_claim[0].loopState, node::LoopState::kClaiming);
  EXPECT_EQ(run.at_claim[1].loopState, node::LoopState::kRetrying);
  EXPECT_EQ(run.at_claim[2].loopState, node::LoopState::kRetrying);
  EXPECT_EQ(run.at_claim[3].loopState, node::LoopState::kRetrying);
  EXPECT_EQ(run.at_claim[0].lastAttempt, 1000);
  // Between attempts the loop shows that it retries at once.
  EXPECT_EQ(run.at_record[0].loopState, node::LoopState::kRetrying);
  EXPECT_EQ(run.at_record[0].nextAttempt, 1001);
  EXPECT_EQ(run.at_record[1].loopState, node::LoopState::kRetrying);
  EXPECT_EQ(run.at_record[1].lastError, "b");
  const node::HealthSnapshot& off = run.at_pause[0];
  EXPECT_EQ(off.loopState, node::LoopState::kBackingOff);
  EXPECT_EQ(off.failuresInRow, 3);
  EXPECT_EQ(off.lastError, "c");
  EXPECT_EQ(off.errorSince, 1001);  // when the first attempt failed
  EXPECT_EQ(off.lastAttempt, 1002);
  EXPECT_EQ(off.nextAttempt, 1003 + 300);
  EXPECT_EQ(off.lastSuccess, 0);
  const node::HealthSnapshot& wait = run.at_pause[1];
  EXPECT_EQ(wait.loopState, node::LoopState::kWaiting);
  EXPECT_EQ(wait.lastAttempt, 1303);
  EXPECT_EQ(wait.lastSuccess, 1304);
  EXPECT_EQ(wait.failuresInRow, 0);
  EXPECT_EQ(wait.lastError, "");
  EXPECT_EQ(wait.errorSince, 0);
  EXPECT_EQ(wait.nextAttempt, 1304 + 60);
  // The node's observer counted each attempt and the back-off, and every
  // attempt went into the ledger.
  const std::string text = run.services.metrics.Text();
  for (const char* line : {"reward_node_claims_total{outcome=\"failure\"} 3\n",
                           "reward_node_claims_total{outcome=\"success\"} 1\n", "reward_node_backoffs_total 1\n",
                           "reward_node_ledger_store_failures_total 0\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  EXPECT_EQ(run.health.Snapshot().ledgerError, "");
}

TEST(ClaimLoop, ASecondAttemptThatSucceedsNeedsNoPause) {
  ScriptedLoop run;
  run.script = {Fail("refused"), Answer({"5", "p", 7})};
  run.Go(1);
  EXPECT_EQ(run.events, (std::vector<std::string>{"claim", "record refused", "claim", "record ok", "storing", "store",
                                                  "stored", "pausing to wait", "pause 7", "resumed"}));
  EXPECT_EQ(run.at_claim[1].failuresInRow, 1);
  EXPECT_EQ(run.at_claim[1].loopState, node::LoopState::kRetrying);
}

TEST(ClaimLoop, FailuresInARowCountAcrossCycles) {
  ScriptedLoop run;
  run.script = {Fail("x"), Fail("x"), Fail("x"), Fail("y"), Fail("y"), Fail("z")};
  run.Go(2, 10);
  EXPECT_EQ(run.pauses, (std::vector<int64_t>{10, 10}));
  EXPECT_EQ(run.at_pause[1].failuresInRow, 6);
  EXPECT_EQ(run.at_pause[1].lastError, "z");
  EXPECT_EQ(run.at_pause[1].errorSince, run.at_pause[0].errorSince);
}

TEST(ClaimLoop, ASuccessWaitsWhatTheValidatorSaysAndStoresOnlyAnAmount) {
  struct Case {
    ClaimResponse answer;
    int64_t pause;
    bool stored;
  };
  const Case cases[] = {
      {{"1000", "proof", 60}, 60, true},
      {{"", "proof", 60}, 60, false},  // a proof without an amount is not stored
      {{"", "", 0}, 0, false},
      {{"1", "", -5}, -5, true},
      {{"1", "", 2147483647}, 2147483647, true},
  };
  for (const Case& c : cases) {
    ScriptedLoop run;
    run.script = {Answer(c.answer)};
    run.Go(1);
    EXPECT_EQ(run.pauses, std::vector<int64_t>{c.pause}) << c.answer.NextClaimSeconds;
    ASSERT_EQ(run.stored.size(), c.stored ? 1u : 0u) << c.answer.Amount;
    if (c.stored) {
      EXPECT_EQ(run.stored[0], c.answer);
    }
    // The claim is in the ledger before its lines are logged, and in the
    // cache after them.
    EXPECT_EQ(run.events.front(), "claim");
    EXPECT_EQ(run.events[1], "record ok");
    EXPECT_EQ(run.log.back(), "Next claim in " + std::to_string(c.answer.NextClaimSeconds) + "s");
    EXPECT_EQ(run.at_pause[0].loopState, node::LoopState::kWaiting);
    EXPECT_EQ(run.at_pause[0].nextAttempt, run.pause_clock[0] + std::max<int64_t>(c.pause, 0));
  }
}

TEST(Health, RoundTripOnlyFromAnswers) {
  node::Health h;
  h.Started(5, "v0.1.0");
  h.Succeeded(10, 12);
  h.Failed(11, "Post \"http://127.0.0.1:8000/rpc/v1\": dial tcp 127.0.0.1:8000: connect: connection refused", -1);
  EXPECT_EQ(h.Snapshot().roundTripMs, 12);
  h.Failed(12, "no scripted answer", 3);
  node::HealthSnapshot s = h.Snapshot();
  EXPECT_EQ(s.roundTripMs, 3);
  EXPECT_EQ(s.failuresInRow, 2);
  EXPECT_EQ(s.errorSince, 11);
  EXPECT_EQ(s.version, "v0.1.0");
  EXPECT_EQ(s.startTime, 5);
}

// The node's observer shows a round trip only for attempts that an answer
// ended: a JSON-RPC error or an answer that does not decode has one, a
// refused connection or a deadline passed while waiting does not.
TEST(NodeObserver, RoundTripOnlyFromAnswers) {
  using std::chrono::milliseconds;
  ScriptedLoop run;
  ASSERT_FALSE(run.dir.path.empty());
  const node::ClaimOutcome ok = Answer({"", "", 60});
  const node::ClaimOutcome refused =
      Fail("Post \"http://127.0.0.1:8000/rpc/v1\": dial tcp 127.0.0.1:8000: connect: connection refused");
  const node::ClaimOutcome timed_out =
      Fail("context deadline exceeded (Client.Timeout or context cancellation while reading body)");
  const node::ClaimOutcome undecodable = Fail("unexpected end of JSON input", true);
  const struct {
    const node::ClaimOutcome& outcome;
    milliseconds took;
    int64_t shown;
  } steps[] = {
      {ok, milliseconds(12), 12},
      {refused, milliseconds(900), 12},
      {timed_out, milliseconds(10000), 12},
      {undecodable, milliseconds(3), 3},
  };
  int64_t now = 10;
  for (const auto& step : steps) {
    run.observer.OnAttemptEnded({1, ++now, step.outcome, step.took, !step.outcome.response.Ok()});
    EXPECT_EQ(run.health.Snapshot().roundTripMs, step.shown) << step.took.count();
  }
}

// A validator's error of megabytes: the log line carries it whole, the
// health record (asked for every few seconds) keeps at most kMaxErrorText
// bytes of it, cut between characters; so does the ledger's error.
TEST(Health, ErrorTextsAreKeptWithinTheirBudget) {
  std::string huge = "x";
  for (int i = 0; i < (3 << 20); ++i) huge += "\u00e9";
  std::string kept = "x";
  for (int i = 0; i < 254; ++i) kept += "\u00e9";
  kept += "...";
  ASSERT_EQ(kept.size(), node::kMaxErrorText);

  ScriptedLoop run;
  run.script = {node::ClaimOutcome{base::Error(huge), true}, Answer({"1", "", 0})};
  run.Go(1);
  ASSERT_EQ(run.log.size(), 5u);
  EXPECT_TRUE(run.log[0] == huge) << "the log line of a failed claim stays whole";
  EXPECT_EQ(run.at_record[0].lastError, kept);

  node::Health h;
  h.SetLedgerError(huge);
  EXPECT_EQ(h.Snapshot().ledgerError, kept);
  h.SetLedgerError("disk full");
  EXPECT_EQ(h.Snapshot().ledgerError, "disk full");
}

}  // namespace
