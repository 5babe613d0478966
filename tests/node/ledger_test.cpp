#include "node/ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/base/strings.h"
#include "lib/log/log.h"
#include "node/health.h"
#include "tests/support/proof.h"

namespace {

using boost::multiprecision::uint256_t;
using node::BigSum;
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

  std::string dir_, path_;
};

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
  auto rows = l.Newest(0, 10);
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
  EXPECT_EQ(l.Newest(0, 10)->at(0).proof, "");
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
  auto page = l.Newest(0, 3);
  ASSERT_EQ(page->size(), 3u);
  EXPECT_EQ(page->front().rowid, 7);
  EXPECT_EQ(page->back().rowid, 5);
  page = l.Newest(5, 3);
  EXPECT_EQ(page->front().rowid, 4);
  page = l.Newest(2, 3);
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ(page->front().rowid, 1);
  page = l.Oldest(5, 100);
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ(page->front().rowid, 6);
}

TEST_F(LedgerStore, KeepsTheLastThousandAttempts) {
  Ledger l(path_);
  for (int i = 0; i < 1003; ++i) {
    ASSERT_FALSE(l.Record({i, false, "error " + std::to_string(i)}, nullptr));
  }
  auto attempts = l.Attempts();
  ASSERT_EQ(attempts->size(), 1000u);
  EXPECT_EQ(attempts->front().time, 3);
  EXPECT_EQ(attempts->front().error, "error 3");
  EXPECT_EQ(attempts->back().time, 1002);
  EXPECT_FALSE(attempts->back().ok);
}

TEST_F(LedgerStore, AMissingFileReadsAsEmpty) {
  Ledger l(path_);
  EXPECT_EQ(l.Summary()->claims, 0);
  EXPECT_EQ(l.WriterSummary()->claims, 0);
  EXPECT_TRUE(l.Newest(0, 5)->empty());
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
  EXPECT_EQ(w.Newest(0, 1)->at(0).id, 2u);
}

TEST_F(LedgerStore, TheRecorderLogsTheFirstFailureAndTheRecovery) {
  const std::string log_path = dir_ + "/log";
  int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  logging::SetOutputFd(fd);
  Ledger l(dir_ + "/sub/claims.sqlite3");  // a directory that is not there yet
  node::LedgerRecorder rec(l);
  rec.Open(0);
  rec.Record(1, base::Error("boom"), kMe);
  rec.Record(2, common::ClaimResponse{"1", Proof(kMe, 1, 1), 0}, kMe);
  EXPECT_EQ(node::NodeHealth().Snapshot().ledgerError,
            "open " + dir_ + "/sub/claims.sqlite3: unable to open database file");
  ASSERT_EQ(::mkdir((dir_ + "/sub").c_str(), 0755), 0);
  rec.Record(3, common::ClaimResponse{"1", Proof(kMe, 1, 1), 0}, kMe);
  rec.Record(4, base::Error("boom"), kMe);
  EXPECT_EQ(node::NodeHealth().Snapshot().ledgerError, "");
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
