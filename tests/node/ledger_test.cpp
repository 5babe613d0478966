#include "node/ledger/ledger.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/base/strings.h"
#include "lib/log/log.h"
#include "node/budgets.h"
#include "node/health.h"
#include "tests/support/proof.h"

namespace {

using boost::multiprecision::uint256_t;
using node::BigSum;
using node::ClaimOrder;
using node::Ledger;
using node::LedgerAttempt;
using node::LedgerEntry;
const auto Proof = &testing_support::MintProof;

const std::string kMe = "0x52908400098527886E0F7030069857D2E4169EE7";
const std::string kOther = "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359";
const uint256_t kMax = std::numeric_limits<uint256_t>::max();

common::ClaimResponse Answer(std::string amount, std::string data) { return {std::move(amount), std::move(data), 60}; }

TEST(LedgerEntry, ComparesTheAnswerWithItsProof) {
  struct Case {
    const char* name;
    common::ClaimResponse answer;
    bool checked;
    std::string reason;
    uint32_t id;
  };
  const Case cases[] = {
      {"agrees", Answer("1000", Proof(kMe, 1000, 7)), true, "", 7},
      {"agrees, address in other letter case", Answer("1000", Proof(base::ToLowerASCII(kMe), 1000, 7)), true, "", 7},
      {"leading zeros are the same amount", Answer("01000", Proof(kMe, 1000, 7)), true, "", 7},
      {"largest amount", Answer(kMax.str(), Proof(kMe, kMax, 1)), true, "", 1},
      {"amount differs", Answer("1500000000000000000", Proof(kMe, 1000, 3)), false,
       "amount differs from proof: 1500000000000000000 vs 1000", 3},
      {"amount is no number", Answer("1e3", Proof(kMe, 1000, 3)), false, "amount differs from proof: 1e3 vs 1000", 3},
      {"pays another address", Answer("1000", Proof(kOther, 1000, 4)), false, "proof pays " + kOther, 4},
      {"both", Answer("5", Proof(kOther, 1000, 4)), false, "amount differs from proof: 5 vs 1000; proof pays " + kOther,
       4},
      {"does not decode", Answer("1000", "!!!!"), false, "proof does not decode: illegal base64 data at input byte 0",
       0},
      {"no proof", Answer("1000", ""), false, "no proof", 0},
  };
  for (const Case& c : cases) {
    LedgerEntry e = node::MakeLedgerEntry(1765860000, c.answer, kMe);
    EXPECT_EQ(e.checked, c.checked) << c.name;
    EXPECT_EQ(e.reason, c.reason) << c.name;
    EXPECT_EQ(e.id, c.id) << c.name;
    EXPECT_EQ(e.amount, c.answer.Amount) << c.name;
    EXPECT_EQ(e.proof, c.answer.Data) << c.name;
  }
  LedgerEntry e = node::MakeLedgerEntry(1, Answer("1000", Proof(base::ToLowerASCII(kOther), 999, 4)), kMe);
  EXPECT_EQ(e.recipient, kOther);  // the proof's recipient in its checksum form
  EXPECT_EQ(e.proofAmount, "999");
}

// What is over a budget is not kept: the claim is, unchecked, with the reason.
TEST(LedgerEntry, KeepsNoTextOverItsBudget) {
  const std::string proof = Proof(kMe, 1000, 7);
  const std::string long_proof(node::kMaxStoredProof + 1, 'A');
  const std::string huge_proof(7 << 20, '<');
  const std::string amount80 = "00" + kMax.str();  // 80 characters, the largest amount
  ASSERT_EQ(amount80.size(), node::kMaxStoredAmount);
  struct Case {
    const char* name;
    common::ClaimResponse answer;
    std::string amount, proof, reason;
    bool checked;
  };
  const Case cases[] = {
      {"amount at its budget", Answer(amount80, Proof(kMe, kMax, 7)), amount80, Proof(kMe, kMax, 7), "", true},
      {"amount one byte over", Answer("0" + amount80, proof), "", proof, "amount too large: 81 bytes", false},
      {"amount of 8 MiB", Answer(std::string(8 << 20, '9'), proof), "", proof, "amount too large: 8388608 bytes",
       false},
      {"proof at its budget", Answer("1", std::string(node::kMaxStoredProof, 'A')), "1",
       std::string(node::kMaxStoredProof, 'A'), "proof does not decode: ", false},
      {"proof one byte over", Answer("1", long_proof), "1", "sha3-256:" + node::ProofDigest(long_proof),
       "proof too large: 4097 bytes", false},
      {"both over", Answer(std::string(100, '1'), huge_proof), "", "sha3-256:" + node::ProofDigest(huge_proof),
       "amount too large: 100 bytes; proof too large: 7340032 bytes", false},
  };
  for (const Case& c : cases) {
    LedgerEntry e = node::MakeLedgerEntry(5, c.answer, kMe);
    EXPECT_EQ(e.amount, c.amount) << c.name;
    EXPECT_EQ(e.proof, c.proof) << c.name;
    EXPECT_EQ(e.reason.substr(0, c.reason.size()), c.reason) << c.name;
    EXPECT_LE(e.reason.size(), node::kMaxErrorText) << c.name;
    EXPECT_EQ(e.checked, c.checked) << c.name;
    // The digest is the whole proof's, so a second copy is still found.
    EXPECT_EQ(e.digest, node::ProofDigest(c.answer.Data)) << c.name;
  }
  // The digest is the standard SHA3-256, the sqlite3 tool's sha3(X, 256).
  EXPECT_EQ(node::ProofDigest("abc"), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
}

TEST(DecimalSum, IsExactFarBeyond256Bits) {
  node::DecimalSum sum;
  BigSum expected = 0;
  // Many small amounts that together pass 2^64, then amounts near 2^256.
  for (int i = 0; i < 20000; ++i) {
    const uint64_t v = uint64_t{999999999999999999} + static_cast<uint64_t>(i);
    sum.Add(std::to_string(v));
    expected += v;
  }
  for (const uint256_t& v : {kMax, kMax, kMax - 1, uint256_t(1) << 255}) {
    sum.Add(v.str());
    expected += BigSum(v);
  }
  // Text that is no amount adds nothing.
  for (const char* junk : {"", "-5", "1.5", "1e3", " 7", "0x10", "115792089237316195423570985008687907853269984665640564039457584007913129639936"}) {
    sum.Add(junk);
  }
  EXPECT_EQ(sum.Value(), expected);
  EXPECT_EQ(sum.Text(), expected.str());
}

// Totals kept by the database as text may be longer than any amount; they
// are read in pieces of 19 digits, so the lengths around a piece's edge count,
// and leading zeros are decimal zeros (cpp_int's text constructor took such
// text for octal).
TEST(DecimalSum, TotalsOfAnyLength) {
  node::DecimalSum sum;
  BigSum expected = 0;
  for (const std::string& total : {std::string("9999999999999999999"), std::string("10000000000000000000"),
                                   std::string("12345678901234567890123456789012345678"), std::string(57, '9'),
                                   "1" + std::string(100, '0'), std::string("000000000000000000000000042")}) {
    sum.AddTotal(total);
    // cpp_int would read a leading zero as octal: the expected figure is
    // built from the digits after the zeros.
    expected += BigSum(total.substr(total.find_first_not_of('0')));
  }
  sum.AddTotal("12a45678901234567890");  // no total: adds nothing
  EXPECT_EQ(sum.Text(), expected.str());
}

TEST(ParseAmount, TakesDecimalDigitsUpTo256Bits) {
  EXPECT_EQ(node::ParseAmount("0"), uint256_t(0));
  EXPECT_EQ(node::ParseAmount("000123"), uint256_t(123));
  EXPECT_EQ(node::ParseAmount(kMax.str()), kMax);
  EXPECT_EQ(node::ParseAmount("0000" + kMax.str()), kMax);
  for (const char* bad : {"", "+1", "-1", "1 ", "12a", "115792089237316195423570985008687907853269984665640564039457584007913129639936"}) {
    EXPECT_FALSE(node::ParseAmount(bad)) << bad;
  }
}

// A bind that fails keeps the statement from running: before, SQLite ran it
// with NULL where the value should have been, and a row went in without it.
TEST(SqliteStatement, AFailedBindIsGivenByTheStepAndNothingRuns) {
  node::sqlite::Connection db;
  ASSERT_FALSE(db.Open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE).error);
  ASSERT_FALSE(db.Exec("CREATE TABLE t(a, b)").error);
  sqlite3_limit(db.get(), SQLITE_LIMIT_LENGTH, 64);
  struct Case {
    const char* name;
    std::function<void(node::sqlite::Statement&)> bind;
    int rc;
    std::string error;  // as the caller reports the step's code
  };
  const Case cases[] = {
      {"index past the last", [](auto& s) { s.Bind(3, int64_t{1}); }, SQLITE_RANGE, "insert: column index out of range"},
      // A later bind that works must not hide the earlier one.
      {"then one that works",
       [](auto& s) {
         s.BindNull(0);
         s.Bind(1, std::string_view("a"));
       },
       SQLITE_RANGE, "insert: column index out of range"},
      {"text over the length limit", [](auto& s) { s.Bind(2, std::string(65, 'x')); }, SQLITE_TOOBIG,
       "insert: string or blob too big"},
      // An empty view may have no data; it binds as "", never as NULL.
      {"empty text", [](auto& s) { s.Bind(1, std::string_view()); }, SQLITE_DONE, ""},
  };
  node::sqlite::Statement s;
  ASSERT_FALSE(db.Prepare("INSERT INTO t VALUES(?1, ?2)", s).error);
  for (const Case& c : cases) {
    c.bind(s);
    const int rc = s.Step();
    EXPECT_EQ(rc, c.rc) << c.name;
    EXPECT_EQ(rc == SQLITE_DONE ? "" : db.Fail("insert", rc).error.Text(), c.error) << c.name;
    s.Reset();
  }
  std::vector<std::string> rows;
  node::sqlite::Statement q;
  ASSERT_FALSE(db.Prepare("SELECT typeof(a) || ',' || typeof(b) FROM t", q).error);
  while (q.Step() == SQLITE_ROW) rows.push_back(q.Text(0));
  EXPECT_EQ(rows, std::vector<std::string>{"text,null"});
  // The reset forgot the failures: the statement binds and runs again.
  s.Bind(1, int64_t{1});
  EXPECT_EQ(s.Step(), SQLITE_DONE);
}

// Each test gets a directory of its own (on a RAM disk when there is one:
// every commit is synced).
class LedgerStore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/rn-ledger-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/claims.sqlite3";
  }
  void TearDown() override { ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0); }

  static LedgerEntry Entry(int64_t time, const std::string& amount, uint32_t id) {
    return node::MakeLedgerEntry(time, Answer(amount, Proof(kMe, uint256_t(amount), id)), kMe);
  }
  static std::optional<std::vector<node::LedgerBucket>> Buckets(Ledger& l, int64_t from, int64_t to) {
    std::vector<node::LedgerBucket> out;
    base::Error err = l.EachBucket(from, to, [&](const node::LedgerBucket& b) { out.push_back(b); });
    EXPECT_FALSE(err) << err.Text();
    return out;
  }
  static bool Store(Ledger& l, const LedgerEntry& e) {
    bool added = false;
    base::Error err = l.Record({e.time, true, ""}, &e, &added);
    EXPECT_FALSE(err) << err.Text();
    return added;
  }

  static std::string Content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  // The file and its log, as they lie on disk.
  int64_t FileBytes() const {
    int64_t n = 0;
    for (const char* suffix : {"", "-wal"}) {
      struct stat st {};
      if (::stat((path_ + suffix).c_str(), &st) == 0) n += st.st_size;
    }
    return n;
  }

  std::string dir_, path_;
};

// Rows as the sqlite3 tool would show them, through a connection of the test's own.
std::vector<std::vector<std::string>> Query(const std::string& path, const char* sql) {
  std::vector<std::vector<std::string>> out;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  while (sqlite3_step(s) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(s); ++i) {
      const unsigned char* t = sqlite3_column_text(s, i);
      row.push_back(t == nullptr ? "NULL" : std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(s, i))));
    }
    out.push_back(std::move(row));
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}

TEST_F(LedgerStore, KeepsEachProofOnceAcrossReopening) {
  const LedgerEntry a = Entry(1000, "5", 1), b = Entry(2000, "7", 2);
  {
    Ledger l(path_);
    ASSERT_FALSE(l.Open(0));
    EXPECT_TRUE(Store(l, a));
    EXPECT_FALSE(Store(l, a));
  }
  Ledger l(path_);  // a restart
  // Before the writer opens, its summary is read through the reader.
  EXPECT_EQ(l.WriterSummary()->claims, 1);
  EXPECT_FALSE(Store(l, a));
  EXPECT_TRUE(Store(l, b));
  auto rows = l.Claims(ClaimOrder::kNewestFirst, 0, 10);
  ASSERT_TRUE(rows.Ok()) << rows.Err().Text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].id, 2u);
  EXPECT_EQ((*rows)[1].proof, a.proof);
  auto sum = l.Summary();
  ASSERT_TRUE(sum.Ok());
  EXPECT_EQ(sum->claims, 2);
  EXPECT_EQ(sum->amount, 12);
  EXPECT_EQ(sum->unchecked, 0);
  // Every attempt is kept, the ones that found their proof already stored too.
  EXPECT_EQ(l.Attempts()->size(), 4u);
}

TEST_F(LedgerStore, ClaimsWithoutProofAreAllKept) {
  Ledger l(path_);
  for (int i = 0; i < 3; ++i) {
    LedgerEntry e = node::MakeLedgerEntry(100 + i, Answer("1", ""), kMe);
    EXPECT_TRUE(Store(l, e));
  }
  EXPECT_EQ(l.Summary()->claims, 3);
  EXPECT_EQ(l.Summary()->unchecked, 3);
  EXPECT_EQ(l.Claims(ClaimOrder::kNewestFirst, 0, 10)->at(0).proof, "");
}

TEST_F(LedgerStore, TotalsAgreeWithTheRows) {
  Ledger l(path_);
  // Quarter hours: [0, 900) gets two claims, [900, 1800) one, and a time
  // before 1970 lands in the quarter hour that holds it.
  const std::string big = (kMax - 5).str();
  Store(l, Entry(0, big, 1));
  Store(l, Entry(899, big, 2));
  Store(l, Entry(900, "3", 3));
  Store(l, Entry(-1, "4", 4));
  LedgerEntry odd = node::MakeLedgerEntry(901, Answer("10", Proof(kOther, 10, 5)), kMe);
  Store(l, odd);
  auto buckets = Buckets(l, -900, 1800);
  ASSERT_EQ(buckets->size(), 3u);
  EXPECT_EQ((*buckets)[0].start, -900);
  EXPECT_EQ((*buckets)[0].amount, "4");
  EXPECT_EQ((*buckets)[1].start, 0);
  EXPECT_EQ((*buckets)[1].amount, (BigSum(kMax - 5) * 2).str());
  EXPECT_EQ((*buckets)[1].claims, 2);
  EXPECT_EQ((*buckets)[2].amount, "13");
  auto sum = l.Summary();
  EXPECT_EQ(sum->amount, BigSum(kMax - 5) * 2 + 17);
  EXPECT_EQ(sum->claims, 5);
  EXPECT_EQ(sum->unchecked, 1);
  auto own = l.WriterSummary();  // the same through the writer's connection
  ASSERT_TRUE(own.Ok()) << own.Err().Text();
  EXPECT_EQ(own->amount, sum->amount);
  EXPECT_EQ(own->claims, sum->claims);
  EXPECT_EQ(own->unchecked, sum->unchecked);
  EXPECT_EQ(Buckets(l, 0, 900)->size(), 1u);  // the end is not included
}

TEST_F(LedgerStore, PagesByRowid) {
  Ledger l(path_);
  for (uint32_t i = 1; i <= 7; ++i) Store(l, Entry(i, "1", i));
  auto page = l.Claims(ClaimOrder::kNewestFirst, 0, 3);
  ASSERT_EQ(page->size(), 3u);
  EXPECT_EQ(page->front().rowid, 7);
  EXPECT_EQ(page->back().rowid, 5);
  page = l.Claims(ClaimOrder::kNewestFirst, 5, 3);
  EXPECT_EQ(page->front().rowid, 4);
  page = l.Claims(ClaimOrder::kNewestFirst, 2, 3);
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ(page->front().rowid, 1);
  page = l.Claims(ClaimOrder::kOldestFirst, 5, 100);
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ(page->front().rowid, 6);
}

// The older attempts go a batch at a time; readers see the last thousand
// whatever the batch has left.
TEST_F(LedgerStore, KeepsTheLastThousandAttempts) {
  Ledger l(path_);
  for (int i = 0; i < 1100; ++i) {
    ASSERT_FALSE(l.Record({i, false, "error " + std::to_string(i)}, nullptr));
    if (i == 1002 || i == 1099) {
      auto attempts = l.Attempts();
      ASSERT_TRUE(attempts.Ok()) << attempts.Err().Text();
      ASSERT_EQ(attempts->size(), 1000u) << i;
      EXPECT_EQ(attempts->front().time, i - 999);
      EXPECT_EQ(attempts->front().error, "error " + std::to_string(i - 999));
      EXPECT_EQ(attempts->back().time, i);
      EXPECT_FALSE(attempts->back().ok);
    }
  }
  const int rows = std::stoi(Query(path_, "SELECT count(*) FROM attempts")[0][0]);
  EXPECT_GE(rows, 1000);
  EXPECT_LT(rows, node::kAttemptsKept + node::kAttemptsTrimmed);
}

// A hostile validator's texts cost the file no more than the budgets allow:
// every claim is still counted, a proof too large to keep still finds its
// second copy by its digest, and an error is kept cut.
TEST_F(LedgerStore, TextsOverTheirBudgetsAreCountedAndKeptSmall) {
  Ledger l(path_);
  ASSERT_FALSE(l.Open(0));
  EXPECT_TRUE(Store(l, Entry(1, "5", 1)));  // the tables exist before the growth is measured
  const int64_t before = FileBytes();
  constexpr int kBig = 10;
  std::string proof;
  for (int i = 0; i < kBig; ++i) {
    const LedgerEntry e =
        node::MakeLedgerEntry(100 + i, Answer(std::string(1 << 20, '7'), std::string(1 << 20, static_cast<char>('a' + i))), kMe);
    EXPECT_TRUE(Store(l, e)) << i;
    EXPECT_FALSE(Store(l, e)) << i;  // the same proof again
    ASSERT_FALSE(l.Record({200 + i, false, std::string(1 << 20, 'e')}, nullptr));
    proof = e.proof;
  }
  const int64_t growth = FileBytes() - before;
  EXPECT_LT(growth, kBig * 16 * 1024) << "bytes for " << kBig << " claims";

  auto sum = l.Summary();
  ASSERT_TRUE(sum.Ok()) << sum.Err().Text();
  EXPECT_EQ(sum->claims, 1 + kBig);
  EXPECT_EQ(sum->unchecked, kBig);
  EXPECT_EQ(sum->amount, 5);  // an amount too large to keep is not summed
  auto rows = l.Claims(ClaimOrder::kNewestFirst, 0, 1);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().amount, "");
  EXPECT_EQ(rows->front().proof, "sha3-256:" + node::ProofDigest(std::string(1 << 20, static_cast<char>('a' + kBig - 1))));
  EXPECT_EQ(rows->front().reason, "amount too large: 1048576 bytes; proof too large: 1048576 bytes");
  EXPECT_FALSE(rows->front().checked);
  auto attempts = l.Attempts();
  ASSERT_FALSE(attempts->empty());
  EXPECT_EQ(attempts->back().error, std::string(node::kMaxErrorText - 3, 'e') + "...");

  // A proof whose text is another's digest text is a claim of its own.
  EXPECT_TRUE(Store(l, node::MakeLedgerEntry(300, Answer("1", proof), kMe)));
}

// A link under the ledger's name, or its log's, pointing where nothing is
// yet: the store is refused and nothing appears where the link points.
TEST_F(LedgerStore, ALinkIsRefusedAndNothingIsCreatedWhereItPoints) {
  const std::string target = dir_ + "/elsewhere";
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  for (const char* suffix : {"", "-wal"}) {
    SCOPED_TRACE(std::string("link at claims.sqlite3") + suffix);
    ASSERT_EQ(std::system(("rm -f '" + path_ + "' '" + path_ + "-wal' '" + path_ + "-shm'").c_str()), 0);
    if (*suffix != '\0') {
      Ledger l(path_);  // a ledger of its own under the main name, closed again
      EXPECT_TRUE(Store(l, Entry(1, "5", 1)));
    }
    ASSERT_EQ(::access((path_ + "-wal").c_str(), F_OK), -1);
    ASSERT_EQ(::symlink((target + "/x").c_str(), (path_ + suffix).c_str()), 0);
    Ledger l(path_);
    base::Error err = l.Open(0);
    EXPECT_EQ(err.Text(), "open " + path_ + suffix + ": not a regular file");
    const LedgerEntry e = Entry(2, "1", 2);
    EXPECT_TRUE(l.Record({e.time, true, ""}, &e));
    EXPECT_EQ(std::system(("test -z \"$(ls -A '" + target + "')\"").c_str()), 0) << "files at the link's target";
  }
}

// What SQLite asks the file system to sleep, in microseconds, on the
// connections opened while an object of this lives: it wraps the default
// file system and stands in for it. A busy timeout waits in such sleeps, so
// their sum tells how long a read waited for a lock without reading a clock.
class SleepsCounted {
 public:
  SleepsCounted() {
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.zName = "rn-sleeps-counted";
    vfs_.xSleep = [](sqlite3_vfs*, int microseconds) {
      total_ += microseconds;
      return base_->xSleep(base_, microseconds);
    };
    EXPECT_EQ(sqlite3_vfs_register(&vfs_, 1), SQLITE_OK);
  }
  ~SleepsCounted() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(base_, 1);
  }
  int64_t Total() const { return total_; }

 private:
  static inline sqlite3_vfs* base_ = nullptr;
  static inline std::atomic<int64_t> total_{0};
  sqlite3_vfs vfs_{};
};

// Another program holding the file's lock does not hold up a reader: each
// read fails at once with EBUSY (the routes answer 503) and works again
// once the lock is gone.
TEST_F(LedgerStore, AReadFailsAtOnceWithEBUSYWhileAnotherHoldsTheLock) {
  {
    Ledger w(path_);
    EXPECT_TRUE(Store(w, Entry(1, "5", 1)));
  }
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other,
                         "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;"
                         " INSERT INTO attempts(time, outcome, error) VALUES(9, 'failure', 'held');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(other);
  const SleepsCounted sleeps;  // outlives the reader's connection
  Ledger l(path_);
  const std::pair<const char*, std::function<base::Error()>> reads[] = {
      {"summary", [&] { return l.Summary().Err(); }},
      {"newest", [&] { return l.Claims(ClaimOrder::kNewestFirst, 0, 5).Err(); }},
      {"oldest", [&] { return l.Claims(ClaimOrder::kOldestFirst, 0, 5).Err(); }},
      {"attempts", [&] { return l.Attempts().Err(); }},
      {"buckets", [&] { return l.EachBucket(0, 1 << 30, [](const node::LedgerBucket&) {}); }},
  };
  for (const auto& [name, read] : reads) {
    const int64_t slept_before = sleeps.Total();
    base::Error err = read();
    EXPECT_TRUE(err) << name;
    EXPECT_EQ(err.Code(), EBUSY) << name << ": " << err.Text();
    // The reader waits a few milliseconds; SQLite's busy timeout of a second
    // or more would show here, however slow the machine.
    EXPECT_LT(sleeps.Total() - slept_before, 100'000) << name << ": microseconds asked to sleep";
  }
  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  for (const auto& [name, read] : reads) EXPECT_FALSE(read()) << name;
  EXPECT_EQ(l.Summary()->claims, 1);
}

// A file of the first release: the proof itself was the unique key, and a
// hostile validator's texts were kept whole. Opening it brings it to the new
// layout in place: the rows keep their rowids and gain their proofs'
// digests, a text over its budget goes as a new claim's would, the totals
// stay, and a second copy of a proof it holds is still refused.
TEST_F(LedgerStore, AFirstReleaseFileIsBroughtToTheNewLayout) {
  const std::string good = Proof(kMe, 1000, 7);
  // 1 MiB of "<", made by SQLite itself so that no statement holds it.
  const std::string kHugeSQL = "replace(hex(zeroblob(524288)), '0', '<')";
  const std::string huge(1 << 20, '<');
  const std::string too_long_amount(100, '9');
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    const std::string sql =
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE claims(time INTEGER NOT NULL, id INTEGER NOT NULL, amount TEXT NOT NULL, proof TEXT UNIQUE,"
        " recipient TEXT NOT NULL, proof_amount TEXT NOT NULL, checked INTEGER NOT NULL, reason TEXT NOT NULL);"
        "CREATE TABLE totals(start INTEGER PRIMARY KEY, amount TEXT NOT NULL, claims INTEGER NOT NULL);"
        "CREATE TABLE summary(one INTEGER PRIMARY KEY CHECK (one = 1), amount TEXT NOT NULL,"
        " claims INTEGER NOT NULL, unchecked INTEGER NOT NULL);"
        "CREATE TABLE attempts(time INTEGER NOT NULL, outcome TEXT NOT NULL, error TEXT NOT NULL);"
        "INSERT INTO claims VALUES(900, 7, '1000', '" + good + "', '" + kMe + "', '1000', 1, '');"
        "INSERT INTO claims VALUES(1800, 0, '" + too_long_amount + "', " + kHugeSQL +
        ", '', '', 0, 'proof does not decode: illegal base64 data at input byte 0');"
        "INSERT INTO claims VALUES(2700, 0, '5', NULL, '', '', 0, 'no proof');"
        "INSERT INTO totals VALUES(900, '1000', 1), (1800, '0', 1), (2700, '5', 1);"
        "INSERT INTO summary VALUES(1, '1005', 3, 2);"
        "INSERT INTO attempts VALUES(2700, 'failure', " + kHugeSQL + ");";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  // The web server may read it before the claim loop opens it.
  {
    Ledger early(path_);
    auto rows = early.Claims(ClaimOrder::kNewestFirst, 0, 5);
    ASSERT_TRUE(rows.Ok()) << rows.Err().Text();
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[1].proof, "");
    EXPECT_EQ((*rows)[1].reason.rfind("amount too large: 100 bytes; proof too large: 1048576 bytes", 0), 0u);
  }

  Ledger l(path_);
  base::Error err = l.Open(0);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Query(path_, "PRAGMA user_version"), (std::vector<std::vector<std::string>>{{"1"}}));
  EXPECT_EQ(Query(path_, "SELECT rowid, time, amount, length(proof), checked, reason, digest IS NULL FROM claims"),
            (std::vector<std::vector<std::string>>{
                {"1", "900", "1000", std::to_string(good.size()), "1", "", "0"},
                {"2", "1800", "", "73", "0", "amount too large: 100 bytes; proof too large: 1048576 bytes", "0"},
                {"3", "2700", "5", "NULL", "0", "no proof", "1"},
            }));
  auto rows = l.Claims(ClaimOrder::kOldestFirst, 0, 5);
  ASSERT_TRUE(rows.Ok()) << rows.Err().Text();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].proof, good);
  EXPECT_TRUE((*rows)[0].checked);
  EXPECT_EQ((*rows)[1].proof, "sha3-256:" + node::ProofDigest(huge));
  auto sum = l.Summary();
  ASSERT_TRUE(sum.Ok()) << sum.Err().Text();
  EXPECT_EQ(sum->claims, 3);
  EXPECT_EQ(sum->unchecked, 2);
  EXPECT_EQ(sum->amount, 1005);
  auto attempts = l.Attempts();
  ASSERT_TRUE(attempts.Ok()) << attempts.Err().Text();
  EXPECT_EQ(attempts->back().error, std::string(node::kMaxErrorText - 3, '<') + "...");

  // Both proofs are still known, the kept one and the one kept as a digest.
  EXPECT_FALSE(Store(l, node::MakeLedgerEntry(3600, Answer("1000", good), kMe)));
  EXPECT_FALSE(Store(l, node::MakeLedgerEntry(3600, Answer("1", huge), kMe)));
  EXPECT_TRUE(Store(l, Entry(3600, "2", 8)));
  EXPECT_EQ(l.Summary()->claims, 4);

  // A second opening finds the new layout and leaves it alone.
  Ledger again(path_);
  ASSERT_FALSE(again.Open(0));
  EXPECT_EQ(again.Summary()->claims, 4);
}

TEST_F(LedgerStore, AMissingFileReadsAsEmpty) {
  Ledger l(path_);
  EXPECT_EQ(l.Summary()->claims, 0);
  EXPECT_EQ(l.WriterSummary()->claims, 0);
  EXPECT_TRUE(l.Claims(ClaimOrder::kNewestFirst, 0, 5)->empty());
  EXPECT_EQ(::access(path_.c_str(), F_OK), -1);  // reading creates nothing
}

TEST_F(LedgerStore, ACorruptFileIsMovedAsideAndANewOneBegun) {
  {
    std::ofstream f(path_, std::ios::binary);
    f << std::string(8192, 'x');
  }
  Ledger l(path_);
  std::string moved;
  ASSERT_FALSE(l.Open(1765860000, &moved));
  EXPECT_EQ(moved, path_ + ".corrupt-1765860000");
  std::ifstream old(moved, std::ios::binary);
  std::stringstream content;
  content << old.rdbuf();
  EXPECT_EQ(content.str(), std::string(8192, 'x'));
  EXPECT_TRUE(Store(l, Entry(5, "1", 1)));
  EXPECT_EQ(l.Summary()->claims, 1);
}

// Another process's shared lock on a file, as SQLite takes it (a read lock on
// the 510 bytes after its pending and reserved bytes at 1 GiB), held until
// the object goes. The last connection to a file in WAL mode removes its log
// when it closes; while another process holds the file, it cannot.
class OtherProcessHolds {
 public:
  explicit OtherProcessHolds(const std::string& path) {
    int ready[2], done[2];
    if (::pipe(ready) != 0 || ::pipe(done) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(done[1]);
      struct flock lock {};
      lock.l_type = F_RDLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = 0x40000002;
      lock.l_len = 510;
      const int fd = ::open(path.c_str(), O_RDONLY);
      const char held = fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
      [[maybe_unused]] ssize_t n = ::write(ready[1], &held, 1);
      char c = 0;
      n = ::read(done[0], &c, 1);  // ends when the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    char held = 0;
    held_ = pid_ > 0 && ::read(ready[0], &held, 1) == 1 && held == 'y';
    ::close(ready[0]);
    done_ = done[1];
  }
  ~OtherProcessHolds() {
    ::close(done_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int done_ = -1;
  bool held_ = false;
};

// A corrupt file whose log cannot follow it aside (a directory stands under
// the log's new name) stays where it is, with its log, and the store says
// why: before, the file went alone and a new one began beside the old log.
// A later store that can move both moves both.
TEST_F(LedgerStore, ACorruptFileWhoseLogCannotFollowItStaysWithItsLog) {
  const std::string garbage(8192, 'x'), log = "the old file's log";
  std::ofstream(path_, std::ios::binary) << garbage;
  std::ofstream(path_ + "-wal", std::ios::binary) << log;
  OtherProcessHolds other(path_);
  ASSERT_TRUE(other.held());
  ASSERT_EQ(::mkdir((path_ + ".corrupt-1765860000-wal").c_str(), 0755), 0);
  Ledger l(path_);
  std::string moved;
  EXPECT_EQ(l.Open(1765860000, &moved).Text(), "move corrupt ledger aside: rename " + path_ + "-wal: is a directory");
  EXPECT_EQ(moved, "");
  EXPECT_TRUE(Content(path_) == garbage);  // not EXPECT_EQ: 8 KiB of either in the report say nothing
  EXPECT_EQ(Content(path_ + "-wal"), log);
  EXPECT_EQ(::access((path_ + ".corrupt-1765860000").c_str(), F_OK), -1);

  const LedgerEntry e = Entry(1765860001, "2", 2);
  ASSERT_FALSE(l.Record({e.time, true, ""}, &e, nullptr, &moved));
  EXPECT_EQ(moved, path_ + ".corrupt-1765860001");
  EXPECT_TRUE(Content(moved) == garbage);
  EXPECT_EQ(Content(moved + "-wal"), log);
  EXPECT_EQ(l.Summary()->claims, 1);
}

TEST_F(LedgerStore, AStoreThatFindsACorruptFileMovesItAsideAndStoresInANewOne) {
  {
    Ledger l(path_);
    Store(l, Entry(5, "1", 1));
  }
  // The file is replaced by garbage between two runs of the writer.
  ASSERT_EQ(std::system(("cd '" + dir_ + "' && rm -f claims.sqlite3-wal claims.sqlite3-shm && " +
                         "head -c 8192 /dev/zero | tr '\\0' x > claims.sqlite3").c_str()),
            0);
  Ledger w(path_);
  std::string moved;
  bool added = false;
  LedgerEntry e = Entry(1765860001, "2", 2);
  ASSERT_FALSE(w.Record({e.time, true, ""}, &e, &added, &moved));
  EXPECT_TRUE(added);
  EXPECT_EQ(moved, path_ + ".corrupt-1765860001");
  EXPECT_EQ(w.Summary()->claims, 1);
  EXPECT_EQ(w.Claims(ClaimOrder::kNewestFirst, 0, 1)->at(0).id, 2u);
}

TEST_F(LedgerStore, TheRecorderLogsTheFirstFailureAndTheRecovery) {
  const std::string log_path = dir_ + "/log";
  int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  logging::SetOutputFd(fd);
  Ledger l(dir_ + "/sub/claims.sqlite3");  // a directory that is not there yet
  node::LedgerRecorder rec(l);
  const std::string open_error = "open " + dir_ + "/sub/claims.sqlite3: unable to open database file";
  EXPECT_EQ(rec.Open(0).Text(), open_error);
  EXPECT_EQ(rec.Record(1, base::Error("boom"), kMe).Text(), open_error);
  EXPECT_EQ(rec.Record(2, common::ClaimResponse{"1", Proof(kMe, 1, 1), 0}, kMe).Text(), open_error);
  ASSERT_EQ(::mkdir((dir_ + "/sub").c_str(), 0755), 0);
  EXPECT_FALSE(rec.Record(3, common::ClaimResponse{"1", Proof(kMe, 1, 1), 0}, kMe));
  EXPECT_FALSE(rec.Record(4, base::Error("boom"), kMe));
  logging::SetOutputFd(2);
  ::close(fd);
  std::ifstream in(log_path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(20));  // past the time stamp
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "ledger store error: open " + dir_ + "/sub/claims.sqlite3: unable to open database file",
                       "ledger store recovered"}));
  EXPECT_EQ(l.Summary()->claims, 1);
  EXPECT_EQ(l.Attempts()->size(), 2u);
}

}  // namespace
