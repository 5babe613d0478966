// Earnings per local day: day boundaries in a half-hour zone and across
// both daylight-saving changes, and exact sums.
#include "node/ledger/earnings.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "tests/support/proof.h"

namespace {

using boost::multiprecision::uint256_t;

const std::string kMe = "0x52908400098527886E0F7030069857D2E4169EE7";

// Gives each test a directory of its own and puts the time zone back afterwards. The zone belongs
// to the whole process, so one left changed would shift the local days of later tests.
class Earnings : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/rn-earnings-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    const char* tz = std::getenv("TZ");
    // Keeps an unset TZ apart from an empty one, so TearDown can unset it again.
    old_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
  }
  void TearDown() override {
    if (old_tz_) {
      ::setenv("TZ", old_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
    ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }
  // Changing TZ alone is not enough: tzset makes the C library read it again before local times
  // are computed.
  static void Zone(const std::string& tz) {
    ::setenv("TZ", tz.c_str(), 1);
    ::tzset();
  }
  // Stores one successful claim. The static id goes up with each call, which makes each proof
  // different even for equal amounts; the ledger keeps a proof only once and would drop a repeated
  // one from the sums.
  void Store(node::Ledger& l, int64_t time, const uint256_t& amount) {
    static uint32_t id = 0;
    node::LedgerEntry e = node::MakeLedgerEntry(
        time, common::ClaimResponse{amount.str(), testing_support::MintProof(kMe, amount, ++id), 60}, kMe);
    ASSERT_FALSE(l.Record({time, true, ""}, &e));
  }
  struct Day {
    std::string date, amount;
    int64_t claims;
    bool operator==(const Day&) const = default;
  };
  static std::vector<Day> Days(const node::Earnings& e) {
    std::vector<Day> out;
    for (const auto& d : e.days) out.push_back({d.date, d.amount.str(), d.claims});
    return out;
  }

  std::string dir_;
  std::optional<std::string> old_tz_;
};

TEST_F(Earnings, DaysBeginAtLocalMidnightInAHalfHourZone) {
  // POSIX counts the offset westward, so the minus sign puts this zone 5 hours 30 minutes ahead of
  // UTC.
  Zone("XST-05:30");
  node::Ledger l(dir_ + "/a.sqlite3");
  const uint256_t max = std::numeric_limits<uint256_t>::max();
  Store(l, 1797359399, 1);    // 2026-12-15 23:59:59 local
  Store(l, 1797359400, 2);    // 2026-12-16 00:00:00 local
  Store(l, 1797273000, 4);    // 2026-12-15 00:00:00 local
  Store(l, 1796063399, 8);    // 2026-11-30 23:59:59 local
  Store(l, 1796063400, 16);   // 2026-12-01 00:00:00 local
  Store(l, 1797422000, max);  // today, twice the largest amount
  Store(l, 1797422001, max);
  auto e = node::ComputeEarnings(l, 1797422400, 3);  // 2026-12-16 17:30 local
  ASSERT_TRUE(e.Ok()) << e.Err().Text();
  const std::string two_max = (node::BigSum(max) * 2).str();
  // Twice the largest uint256_t does not fit in 256 bits, so the expected sums are built in
  // BigSum.
  const std::string today = (node::BigSum(max) * 2 + 2).str();
  EXPECT_EQ(Days(*e), (std::vector<Day>{{"2026-12-14", "0", 0}, {"2026-12-15", "5", 2}, {"2026-12-16", today, 3}}));
  EXPECT_EQ(e->today.str(), today);
  // The small amounts are powers of two, so a sum shows which claims went in: 7 is 1+2+4, the
  // claims of the 15th and 16th; 23 adds the 16 of 1 December; 31 adds the 8 of 30 November.
  EXPECT_EQ(e->last7Days.str(), (node::BigSum(max) * 2 + 7).str());
  EXPECT_EQ(e->thisMonth.str(), (node::BigSum(max) * 2 + 23).str());
  EXPECT_EQ(e->allTime.str(), (node::BigSum(max) * 2 + 31).str());
  EXPECT_EQ(e->claims, 7);
  EXPECT_EQ(e->unchecked, 0);
  // One day still counts the last seven for last7Days.
  e = node::ComputeEarnings(l, 1797422400, 1);
  ASSERT_EQ(e->days.size(), 1u);
  EXPECT_EQ(e->last7Days.str(), (node::BigSum(max) * 2 + 7).str());
  EXPECT_EQ(node::ComputeEarnings(l, 1797422400, 3660)->days.size(), 3660u);
}

TEST_F(Earnings, DaysOf23And25HoursAcrossDaylightSaving) {
  // The rule string needs no zone files: summer time starts on the last Sunday of March and ends
  // on the last Sunday of October.
  std::vector<std::string> zones = {"CET-1CEST,M3.5.0,M10.5.0/3"};
  if (::access("/usr/share/zoneinfo/Europe/Berlin", R_OK) == 0) zones.push_back("Europe/Berlin");
  struct Case {
    const char* name;
    int64_t now;
    std::vector<int64_t> times;  // amounts 1, 2, 4, 8
    std::vector<Day> days;
  };
  // Each case has the last second before the changed day, its first second, its last second and
  // the next midnight. In autumn the two midnights are 90000 seconds apart, in spring 82800; steps
  // of 86400 would put the claim of 1792969199 a day late.
  const Case cases[] = {
      {"autumn, 25 hours",
       1793008800,
       {1792879199, 1792879200, 1792969199, 1792969200},
       {{"2026-10-24", "1", 1}, {"2026-10-25", "6", 2}, {"2026-10-26", "8", 1}}},
      {"spring, 23 hours",
       1774864800,
       {1774738799, 1774738800, 1774821599, 1774821600},
       {{"2026-03-28", "1", 1}, {"2026-03-29", "6", 2}, {"2026-03-30", "8", 1}}},
  };
  int n = 0;
  for (const std::string& zone : zones) {
    Zone(zone);
    for (const Case& c : cases) {
      node::Ledger l(dir_ + "/" + std::to_string(++n) + ".sqlite3");
      uint256_t amount = 1;
      for (int64_t t : c.times) {
        Store(l, t, amount);
        amount *= 2;
      }
      auto e = node::ComputeEarnings(l, c.now, 3);
      ASSERT_TRUE(e.Ok()) << e.Err().Text();
      EXPECT_EQ(Days(*e), c.days) << zone << ": " << c.name;
      EXPECT_EQ(e->thisMonth.str(), "15") << zone << ": " << c.name;
    }
  }
}

TEST_F(Earnings, LocalDaysFollowTheCalendar) {
  Zone("UTC0");
  // Across a month and a year end, and a leap day.
  node::LocalDays d = node::LocalDaysEnding(1767225600 + 3600, 3);  // 2026-01-01 01:00
  EXPECT_EQ(d.dates, (std::vector<std::string>{"2025-12-30", "2025-12-31", "2026-01-01"}));
  // There is one start more than there are dates: the last, 1767312000, is the midnight that ends
  // the final day.
  EXPECT_EQ(d.starts, (std::vector<int64_t>{1767052800, 1767139200, 1767225600, 1767312000}));
  EXPECT_EQ(d.monthStart, 1767225600);
  // A time exactly at midnight belongs to the day it begins.
  d = node::LocalDaysEnding(1709251200, 2);  // 2024-03-01 00:00
  EXPECT_EQ(d.dates, (std::vector<std::string>{"2024-02-29", "2024-03-01"}));
}

}  // namespace
