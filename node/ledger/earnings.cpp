#include "node/ledger/earnings.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace node {

namespace {

std::string DateText(const std::tm& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  return buf;
}

// The Unix time of local midnight of the given (possibly unnormalized) date.
int64_t LocalMidnight(int year, int mon, int mday, std::tm* normalized) {
  std::tm t{};
  t.tm_year = year;
  t.tm_mon = mon;
  t.tm_mday = mday;
  t.tm_isdst = -1;  // whatever is in force on that day
  const time_t start = std::mktime(&t);
  if (normalized != nullptr) *normalized = t;
  return static_cast<int64_t>(start);
}

}  // namespace

LocalDays LocalDaysEnding(int64_t now, int count) {
  LocalDays out;
  const time_t t = static_cast<time_t>(now);
  std::tm local{};
  localtime_r(&t, &local);
  for (int i = 0; i <= count; ++i) {
    std::tm day{};
    out.starts.push_back(LocalMidnight(local.tm_year, local.tm_mon, local.tm_mday - (count - 1) + i, &day));
    if (i < count) out.dates.push_back(DateText(day));
  }
  out.monthStart = LocalMidnight(local.tm_year, local.tm_mon, 1, nullptr);
  return out;
}

base::Result<Earnings> ComputeEarnings(Ledger& ledger, int64_t now, int days) {
  // At least a week, for the last seven days; the answer shows `days` of them.
  const int count = std::max(days, 7);
  const LocalDays grid = LocalDaysEnding(now, count);
  const int64_t from = std::min(grid.starts.front(), grid.monthStart);
  const int64_t to = grid.starts.back();

  std::vector<DecimalSum> sums(static_cast<std::size_t>(count));
  std::vector<int64_t> claims(static_cast<std::size_t>(count), 0);
  // Quarter hours of the month that lie before the first day shown.
  DecimalSum month_before;
  std::size_t day = 0;
  base::Error err = ledger.EachBucket(from, to, [&](const LedgerBucket& b) {
    // Buckets come in order: the day moves forward to the one that holds b.
    while (day < sums.size() && b.start >= grid.starts[day + 1]) ++day;
    if (day >= sums.size()) return;
    if (b.start < grid.starts[day]) {
      if (b.start >= grid.monthStart) month_before.AddTotal(b.amount);
      return;
    }
    sums[day].AddTotal(b.amount);
    claims[day] += b.claims;
  });
  if (err) return err;
  DecimalSum month = month_before;
  for (int i = 0; i < count; ++i) {
    if (grid.starts[static_cast<std::size_t>(i)] >= grid.monthStart) month.Add(sums[static_cast<std::size_t>(i)]);
  }
  auto summary = ledger.Summary();
  if (!summary) return summary.Err();

  Earnings e;
  for (int i = count - days; i < count; ++i) {
    const auto d = static_cast<std::size_t>(i);
    e.days.push_back({grid.dates[d], sums[d].Value(), claims[d]});
  }
  e.today = sums.back().Value();
  for (int i = count - 7; i < count; ++i) e.last7Days += sums[static_cast<std::size_t>(i)].Value();
  e.thisMonth = month.Value();
  e.allTime = summary->amount;
  e.claims = summary->claims;
  e.unchecked = summary->unchecked;
  return e;
}

}  // namespace node
