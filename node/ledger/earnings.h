// Earnings per day in the node's local time zone (TZ), from the ledger's
// quarter-hour totals.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "node/ledger/ledger.h"

namespace node {

// The local days that end with the one holding `now`: their dates
// ("2026-12-16"), the Unix time each begins at, and the time the day after
// the last begins at (so starts has one more element than dates). A day is
// 23 or 25 hours long across a daylight-saving change.
struct LocalDays {
  std::vector<std::string> dates;
  std::vector<int64_t> starts;
  int64_t monthStart = 0;  // the first day of the month that holds `now`
};
LocalDays LocalDaysEnding(int64_t now, int count);

struct EarningsDay {
  std::string date;
  BigSum amount;
  int64_t claims = 0;
};

struct Earnings {
  std::vector<EarningsDay> days;  // oldest first, today last
  BigSum today, last7Days, thisMonth, allTime;
  int64_t claims = 0;
  int64_t unchecked = 0;
};

inline constexpr int kMaxEarningsDays = 3660;

base::Result<Earnings> ComputeEarnings(Ledger& ledger, int64_t now, int days);

}  // namespace node
