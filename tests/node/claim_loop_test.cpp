// The claim loop's rules, run with a scripted claimer that takes a second
// per call and a pause that only moves the clock.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "lib/log/log.h"
#include "node/budgets.h"
#include "node/health.h"
#include "node/node.h"

namespace {

using common::ClaimResponse;
using Result = base::Result<ClaimResponse>;

struct ScriptedLoop {
  std::deque<Result> script;
  std::vector<int64_t> pauses;
  std::vector<ClaimResponse> stored;
  std::vector<std::string> events;  // what happened, in order
  std::vector<node::HealthSnapshot> at_pause;
  std::vector<node::HealthSnapshot> at_claim;
  std::vector<node::HealthSnapshot> at_record;
  node::Health health;
  int64_t clock = 1000;
  std::vector<int64_t> pause_clock;
  std::vector<std::string> log;

  void Go(int64_t cycles, int64_t interval = 300) {
    char path[] = "/tmp/rn-loop-log-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    logging::SetOutputFd(fd);
    node::ClaimLoop loop;
    loop.claim = [&]() -> Result {
      at_claim.push_back(health.Snapshot());
      events.push_back("claim");
      ++clock;  // every call takes a second
      Result r = script.front();
      script.pop_front();
      return r;
    };
    loop.pause = [&](int64_t s) {
      at_pause.push_back(health.Snapshot());
      events.push_back("pause " + std::to_string(s));
      pauses.push_back(s);
      pause_clock.push_back(clock);
      if (s > 0) clock += s;
    };
    loop.claimInterval = [interval] { return interval; };
    loop.store = [&](const ClaimResponse& r) {
      events.push_back("store");
      stored.push_back(r);
    };
    loop.record = [&](int64_t, const Result& r) {
      at_record.push_back(health.Snapshot());
      events.push_back(r ? "record ok" : "record " + r.Err().Text());
    };
    loop.now = [this] { return clock; };
    loop.health = &health;
    loop.cycles = cycles;
    node::RunClaimLoop(loop);
    logging::SetOutputFd(2);
    ::close(fd);
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) log.push_back(line.substr(20));  // past the time stamp
    ::unlink(path);
  }
};

Result Fail(const char* text) { return base::Error(text); }

TEST(ClaimLoop, ThreeFailuresThenTheClaimInterval) {
  ScriptedLoop run;
  run.script = {Fail("a"), Fail("b"), Fail("c"), ClaimResponse{"5", "", 60}};
  run.Go(2, 300);
  EXPECT_EQ(run.pauses, (std::vector<int64_t>{300, 60}));
  EXPECT_EQ(run.log, (std::vector<std::string>{"a", "b", "c", "Claim success!", "Amount: 5", "Proof: ",
                                               "Next claim in 60s"}));
  // The second and third attempts follow at once and show as retries while
  // they run; so does the first attempt after the back-off.
  ASSERT_EQ(run.at_claim.size(), 4u);
  EXPECT_EQ(run.at_claim[0].state, "claiming");
  EXPECT_EQ(run.at_claim[1].state, "retrying");
  EXPECT_EQ(run.at_claim[2].state, "retrying");
  EXPECT_EQ(run.at_claim[3].state, "retrying");
  EXPECT_EQ(run.at_claim[0].lastAttempt, 1000);
  // Between attempts the loop shows that it retries at once.
  EXPECT_EQ(run.at_record[0].state, "retrying");
  EXPECT_EQ(run.at_record[0].nextAttempt, 1001);
  EXPECT_EQ(run.at_record[1].state, "retrying");
  EXPECT_EQ(run.at_record[1].lastError, "b");
  const node::HealthSnapshot& off = run.at_pause[0];
  EXPECT_EQ(off.state, "backing-off");
  EXPECT_EQ(off.failuresInRow, 3);
  EXPECT_EQ(off.lastError, "c");
  EXPECT_EQ(off.errorSince, 1001);  // when the first attempt failed
  EXPECT_EQ(off.lastAttempt, 1002);
  EXPECT_EQ(off.nextAttempt, 1003 + 300);
  EXPECT_EQ(off.lastSuccess, 0);
  const node::HealthSnapshot& wait = run.at_pause[1];
  EXPECT_EQ(wait.state, "waiting");
  EXPECT_EQ(wait.lastAttempt, 1303);
  EXPECT_EQ(wait.lastSuccess, 1304);
  EXPECT_EQ(wait.failuresInRow, 0);
  EXPECT_EQ(wait.lastError, "");
  EXPECT_EQ(wait.errorSince, 0);
  EXPECT_EQ(wait.nextAttempt, 1304 + 60);
}

TEST(ClaimLoop, ASecondAttemptThatSucceedsNeedsNoPause) {
  ScriptedLoop run;
  run.script = {Fail("refused"), ClaimResponse{"5", "p", 7}};
  run.Go(1);
  EXPECT_EQ(run.events, (std::vector<std::string>{"claim", "record refused", "claim", "record ok", "store",
                                                  "pause 7"}));
  EXPECT_EQ(run.at_claim[1].failuresInRow, 1);
  EXPECT_EQ(run.at_claim[1].state, "retrying");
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
    run.script = {c.answer};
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
    EXPECT_EQ(run.at_pause[0].state, "waiting");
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
  EXPECT_FALSE(node::FailureHadAnswer("Post \"http://x/\": context deadline exceeded"));
  EXPECT_FALSE(node::FailureHadAnswer("context deadline exceeded (Client.Timeout or context cancellation while reading body)"));
  EXPECT_TRUE(node::FailureHadAnswer("unexpected end of JSON input"));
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
  run.script = {base::Error(huge), ClaimResponse{"1", "", 0}};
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
