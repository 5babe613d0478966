/*
 * Checks the claim cache, which keeps one record both in a process-wide slot and in a JSON file in
 * the working directory. Data goes in through SetClaimResponse, which updates the slot and the
 * file, and comes back through LoadClaimResponse, which merges the file into the slot, and
 * CopyClaimResponse, which reads the slot. The tests compare slot, file and captured log after
 * ordinary stores, odd directory entries, failed writes, kills and concurrent reads. Code that
 * touches the slot directly takes cacheLock, and a restart is imitated by emptying the slot before
 * a load.
 */
#include "node/cache.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/util.h"
#include "lib/log/log.h"
#include "node/budgets.h"
#include "tests/support/immutable.h"

namespace {

using common::ClaimResponse;

// Every test runs in a fresh working directory, since the cache file's path
// is relative, with the slot emptied and the log captured in a file.
class Cache : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rn-cache-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_NE(::getcwd(old_cwd_, sizeof old_cwd_), nullptr);
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    // The log lies beside the working directory, not in it: for /tmp/rn-cache-abc it is
    // /tmp/rn-cache-abc.log. The path is absolute, so Log() does not depend on the current
    // directory.
    log_fd_ = ::open((dir_ + "/../" + Base() + ".log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(log_fd_, 0);
    logging::SetOutputFd(log_fd_);
    // The slot outlives a single test, so what an earlier test stored has to be cleared here.
    std::unique_lock lock(node::cacheLock);
    node::cachedClaimResponse = ClaimResponse{};
  }
  void TearDown() override {
    // Logging goes back to stderr before the descriptor is closed; otherwise a later line would be
    // written to a closed or reused descriptor.
    logging::SetOutputFd(2);
    ::close(log_fd_);
    // The old directory is restored first, so the process does not stay in a directory that is
    // being deleted.
    ASSERT_EQ(::chdir(old_cwd_), 0);
    const std::string cmd = "rm -rf '" + dir_ + "' '" + dir_ + "/../" + Base() + ".log'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string Base() const { return dir_.substr(dir_.rfind('/') + 1); }
  std::string Log() const { return Get(dir_ + "/../" + Base() + ".log"); }
  // The temporary stream is closed at the end of the statement, so the content is on file before
  // the next call reads it.
  static void Put(const std::string& content) { std::ofstream(node::kCacheFile, std::ios::binary) << content; }
  // A file that cannot be opened gives an empty string, the same as an empty file.
  static std::string Get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
  char old_cwd_[4096] = {};
  int log_fd_ = -1;
};

// A load merges into the slot instead of replacing it: with 9 seconds in the slot, a file holding
// only an amount leaves the 9. Member names match in any case and unknown ones are skipped. A
// value of the wrong type is reported, yet the other members still take effect, as with amount
// "new". Text that is not one complete JSON value leaves the slot untouched.
TEST_F(Cache, LoadRules) {
  // The slot holds `before` when the load runs.
  const ClaimResponse before{"old", "", 9};
  const struct {
    std::string content;
    std::string err;
    ClaimResponse slot;
  } cases[] = {
      {"{}", "", before},
      {"null", "", before},
      {" \n{\"amount\":\"1\"}\n", "", {"1", "", 9}},
      {R"({"AMOUNT":"1","Data":"d","NEXTCLAIMSECONDS":5,"extra":[1,{"x":null}],"more":"y"})", "",
       {"1", "d", 5}},
      {R"({"amount":"new","nextClaimSeconds":1.5})",
       "parse json error: json: cannot unmarshal number 1.5 into Go struct field "
       "ClaimResponse.nextClaimSeconds of type int32",
       {"new", "", 9}},
      {R"({"nextClaimSeconds":1e3})",
       "parse json error: json: cannot unmarshal number 1e3 into Go struct field "
       "ClaimResponse.nextClaimSeconds of type int32",
       before},
      {R"({"nextClaimSeconds":"5"})",
       "parse json error: json: cannot unmarshal string into Go struct field "
       "ClaimResponse.nextClaimSeconds of type int32",
       before},
      {R"({"nextClaimSeconds":2147483648})",
       "parse json error: json: cannot unmarshal number 2147483648 into Go struct field "
       "ClaimResponse.nextClaimSeconds of type int32",
       before},
      {"", "parse json error: unexpected end of JSON input", before},
      {"{\n    \"amount\": \"7\",\n    \"da", "parse json error: unexpected end of JSON input", before},
      {R"({"amount":"1"} {"amount":"2"})", "parse json error: invalid character '{' after top-level value",
       before},
      {"[]", "parse json error: json: cannot unmarshal array into Go value of type common.ClaimResponse",
       before},
      {"42", "parse json error: json: cannot unmarshal number into Go value of type common.ClaimResponse",
       before},
  };
  for (const auto& c : cases) {
    Put(c.content);
    {
      std::unique_lock lock(node::cacheLock);
      // Refilled for each case, since the load before it may have changed the slot.
      node::cachedClaimResponse = before;
    }
    // A successful load has an empty error text, so one comparison covers both outcomes.
    EXPECT_EQ(node::LoadClaimResponse().Text(), c.err) << c.content;
    EXPECT_EQ(node::CopyClaimResponse(), c.slot) << c.content;
  }
  EXPECT_EQ(Log(), "") << "a load logs nothing";
}

TEST_F(Cache, FirstStartAndStores) {
  // A missing file is the normal first start and no error.
  EXPECT_FALSE(node::LoadClaimResponse());
  EXPECT_EQ(node::CopyClaimResponse(), ClaimResponse{});
  EXPECT_FALSE(common::Exists(node::kCacheFile)) << "a load creates no file";

  // Empty data and a zero wait are left out of the file, so only the amount appears.
  node::SetClaimResponse({"100", "", 0});
  EXPECT_EQ(Get(node::kCacheFile), "{\n    \"amount\": \"100\"\n}");

  const ClaimResponse second{"5", "eJw=<&>", 60};
  // A longer record goes first, so that a remainder of it would show after the shorter one is
  // stored.
  node::SetClaimResponse({"4000", "long proof text", -1});
  node::SetClaimResponse(second);
  EXPECT_EQ(node::CopyClaimResponse(), second);
  EXPECT_EQ(Get(node::kCacheFile),
            "{\n    \"amount\": \"5\",\n    \"data\": \"eJw=\\u003c\\u0026\\u003e\",\n    \"nextClaimSeconds\": 60\n}");
  EXPECT_EQ(Log(), "");

  // The next process starts with the empty slot and loads what was stored.
  {
    std::unique_lock lock(node::cacheLock);
    node::cachedClaimResponse = ClaimResponse{};
  }
  EXPECT_FALSE(node::LoadClaimResponse());
  EXPECT_EQ(node::CopyClaimResponse(), second);
}

TEST_F(Cache, DirectoryNamedLikeTheFile) {
  ASSERT_EQ(::mkdir(node::kCacheFile, 0755), 0);
  EXPECT_TRUE(common::Exists(node::kCacheFile));
  EXPECT_EQ(node::LoadClaimResponse().Text(),
            "read file error: read claimResponse-cache.json: is a directory");

  // Two stores, to show that each failure logs its own line and that the first does not stop the
  // second from updating the slot.
  node::SetClaimResponse({"1", "", 0});
  node::SetClaimResponse({"2", "", 0});
  EXPECT_EQ(node::CopyClaimResponse(), (ClaimResponse{"2", "", 0})) << "the slot is updated anyway";
  const std::string log = Log();
  const std::string line = " open claimResponse-cache.json: is a directory\n";
  size_t count = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
  EXPECT_EQ(count, 2u) << log;
  struct stat st {};
  ASSERT_EQ(::stat(node::kCacheFile, &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// What may stand in the cache file's place: the load fails at once (nothing
// waits for a FIFO's writer, nothing reads a huge file), or reads through a
// link; a store then replaces the entry itself and leaves what a link
// points to alone.
TEST_F(Cache, StrangeEntriesInTheFilesPlace) {
  const struct {
    std::string name;
    std::function<void()> make;
    std::string load_err;
  } cases[] = {
      {"fifo", [] { ASSERT_EQ(::mkfifo(node::kCacheFile, 0644), 0); },
       "read file error: read claimResponse-cache.json: not a regular file"},
      {"one byte more than a store writes",
       [] {
         Put("{}");
         // Extends the file to 1048577 bytes without writing them, just past the limit. The size
         // alone must cause the refusal, although the text begins with valid JSON.
         ASSERT_EQ(::truncate(node::kCacheFile, node::kMaxCacheFile + 1), 0);
       },
       "read file error: read claimResponse-cache.json: file larger than 1048576 bytes"},
      {"link to another file",
       [] {
         std::ofstream("victim", std::ios::binary) << R"({"amount":"victim"})";
         ASSERT_EQ(::symlink("victim", node::kCacheFile), 0);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(node::kCacheFile);
    ::unlink("victim");
    {
      std::unique_lock lock(node::cacheLock);
      node::cachedClaimResponse = ClaimResponse{"old", "", 0};
    }
    c.make();
    EXPECT_EQ(node::LoadClaimResponse().Text(), c.load_err);
    // An empty load_err marks the link case, the only one where the load succeeds and brings in
    // the amount of the file behind the link.
    EXPECT_EQ(node::CopyClaimResponse().Amount, c.load_err.empty() ? "victim" : "old");
    node::SetClaimResponse({"new", "", 0});
    struct stat st {};
    // lstat looks at the entry itself; stat would follow a link left in place and report the
    // regular file behind it.
    ASSERT_EQ(::lstat(node::kCacheFile, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(Get(node::kCacheFile), "{\n    \"amount\": \"new\"\n}");
    if (c.load_err.empty()) {
      EXPECT_EQ(Get("victim"), R"({"amount":"victim"})");
    }
  }
  EXPECT_EQ(Log(), "");
}

// A record whose file would be larger than the load takes (a proof of
// megabytes of "<", each written as six bytes) is a failed store: one log
// line, the slot holds it, and the last file that fits stays whole, so the
// next start still loads it and the page comes up.
TEST_F(Cache, ARecordTooLargeForTheFileIsAFailedStore) {
  const ClaimResponse fits{"7", std::string(1000, '<'), 60};
  node::SetClaimResponse(fits);
  const std::string stored = Get(node::kCacheFile);
  // The counter belongs to the process and may already have risen in other tests, so only the
  // difference is checked.
  const uint32_t failures = node::cacheStoreFailures.load();

  // 7 << 20 is 7340032 characters, and at six bytes each they fill 44040192 bytes. Braces, names,
  // quotes, indentation and the amount add 37, which gives the 44040229 in the log line.
  const ClaimResponse huge{"8", std::string(7 << 20, '<'), 0};
  node::SetClaimResponse(huge);
  EXPECT_EQ(node::CopyClaimResponse(), huge);
  EXPECT_EQ(Get(node::kCacheFile), stored);
  EXPECT_EQ(node::cacheStoreFailures.load(), failures + 1);
  const std::string log = Log();
  // Cuts everything up to the second space, which is the time stamp in front of the message. The
  // comparison runs to the end of the log, so a second line would fail it.
  EXPECT_EQ(log.substr(log.find(' ', log.find(' ') + 1) + 1),
            "write claimResponse-cache.json: record of 44040229 bytes is larger than 1048576 bytes\n");

  {
    std::unique_lock lock(node::cacheLock);
    node::cachedClaimResponse = ClaimResponse{};
  }
  EXPECT_FALSE(node::LoadClaimResponse());
  EXPECT_EQ(node::CopyClaimResponse(), fits);
}

using testing_support::SetImmutable;

// The file can be read but not written, so the load succeeds while the store fails: the slot takes
// the new record, the file keeps the old one, and one line is logged with the system's reason.
TEST_F(Cache, ReadOnlyFile) {
  const std::string content = "{\n    \"amount\": \"old\"\n}";
  Put(content);
  std::string expected_cause;
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(node::kCacheFile, 0444), 0);
    expected_cause = "permission denied";
  } else if (SetImmutable(node::kCacheFile, true)) {
    // Root writes through permission bits, so the file is made immutable,
    // which the system reports with its own words.
    expected_cause = "operation not permitted";
  } else {
    GTEST_SKIP() << "running as root where the file cannot be made immutable";
  }

  EXPECT_FALSE(node::LoadClaimResponse());
  EXPECT_EQ(node::CopyClaimResponse(), (ClaimResponse{"old", "", 0}));
  node::SetClaimResponse({"new", "d", 1});
  EXPECT_EQ(node::CopyClaimResponse(), (ClaimResponse{"new", "d", 1}));
  const std::string log = Log();
  // The flag has to be cleared before TearDown, because an immutable file cannot be deleted. For a
  // user other than root it was not set, and the result is ignored.
  SetImmutable(node::kCacheFile, false);
  EXPECT_EQ(log.substr(log.find(' ', log.find(' ') + 1) + 1),
            "open claimResponse-cache.json: " + expected_cause + "\n");
  EXPECT_EQ(Get(node::kCacheFile), content) << "the file is left as it was";
}

// The record of step n: every member says n, so a mixture shows.
ClaimResponse Record(int n) {
  return {std::to_string(n), "proof-" + std::to_string(n) + std::string(static_cast<size_t>(n % 7) * 3000, 'x'),
          n};
}

// Takes the wait as the step number, rebuilds that step's record and compares all members. The
// empty record counts as whole, since a reader may look before the first store.
bool Whole(const ClaimResponse& r) {
  if (r == ClaimResponse{}) return true;
  return r == Record(r.NextClaimSeconds);
}

// In each round a child stores records without pause until it is killed at a varying moment; the
// file must then hold one complete record. Rounds share the working directory, so later ones start
// with a file already in place.
TEST_F(Cache, FileSurvivesKill) {
  // The fixed seed gives the same series of delays in each run, though where a kill lands still
  // depends on scheduling.
  std::mt19937 rng(12345);
  int stores_seen = 0;
  for (int round = 0; round < 40; ++round) {
    // The child says when its first store is done, so that the kill lands
    // among the stores however slowly the child starts (sanitizer builds,
    // a loaded machine).
    int started[2];
    ASSERT_EQ(::pipe(started), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Never outlive the test, whatever happens to it.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(started[0]);
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      // Each round counts from its own base, so round 3 starts at 300001.
      for (int n = round * 100000 + 1; std::chrono::steady_clock::now() < give_up; ++n) {
        node::SetClaimResponse(Record(n));
        // Only the first store is announced; -1 marks the pipe end as closed for the rest of the
        // loop.
        if (started[1] >= 0) {
          (void)!::write(started[1], "x", 1);
          ::close(started[1]);
          started[1] = -1;
        }
      }
      ::_exit(0);
    }
    ::close(started[1]);
    char byte;
    // Waits for the child's byte. The parent has closed its own write end, so a child that dies
    // early makes this return 0 instead of blocking forever.
    const ssize_t got = ::read(started[0], &byte, 1);
    ::close(started[0]);
    ASSERT_EQ(got, 1) << "round " << round << ": the child ended before its first store";
    // Between 1 and about 21 milliseconds.
    std::this_thread::sleep_for(std::chrono::microseconds(1000 + rng() % 20000));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child must have died from the signal. A normal exit would mean that it had stopped
    // storing before the kill.
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_TRUE(common::Exists(node::kCacheFile)) << "round " << round;
    ClaimResponse r;
    // Reads the file directly, since the child's stores changed only its own copy of the slot. The
    // limit is the one for cache files.
    const base::Error err = common::ReadJSON(node::kCacheFile, r, node::kMaxCacheFile);
    ASSERT_FALSE(err) << "round " << round << ": " << err.Text();
    ASSERT_NE(r, ClaimResponse{});
    ASSERT_TRUE(Whole(r)) << "round " << round << ": amount " << r.Amount;
    ++stores_seen;
  }
  EXPECT_GT(stores_seen, 0);
  // The child inherits the log descriptor, so a failed store in any round would show here too.
  EXPECT_EQ(Log(), "");
}

// Three threads copy the slot while the main thread stores a hundred records of varying length. A
// copy mixing two steps would not match the record rebuilt from its wait. The mismatches are
// counted and checked after the joins.
TEST_F(Cache, ReadersNeverSeeAMixedRecord) {
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, mixed{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        if (!Whole(node::CopyClaimResponse())) ++mixed;
        ++reads;
      }
    });
  }
  for (int n = 1; n <= 100; ++n) node::SetClaimResponse(Record(n));
  // The readers loop until this is set, so it has to come before the joins.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(node::CopyClaimResponse(), Record(100));
  // The file must end with the last record too, not only the slot.
  ClaimResponse file;
  EXPECT_FALSE(common::ReadJSON(node::kCacheFile, file, node::kMaxCacheFile));
  EXPECT_EQ(file, Record(100));
}

}  // namespace
