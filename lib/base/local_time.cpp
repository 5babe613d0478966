/*
 * Breaks a time down in the local zone and formats it; LocalTimeStamp goes through LocalTime, so
 * the zone is loaded first there too.
 */
#include "lib/base/local_time.h"

#include <cstdio>
#include <mutex>

namespace base {

std::tm LocalTime(std::time_t when) {
  static std::once_flag once;
  std::call_once(once, [] { tzset(); });
  std::tm tm{};
  localtime_r(&when, &tm);
  return tm;
}

std::string LocalTimeStamp(std::time_t when, std::string_view between) {
  const std::tm tm = LocalTime(when);
  char date[32], time[16];
  // tm_year counts from 1900 and tm_mon from 0: 124 and 2 print as 2024/03.
  std::snprintf(date, sizeof date, "%04d/%02d/%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  std::snprintf(time, sizeof time, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(date);
  out.append(between).append(time);
  return out;
}

}  // namespace base
