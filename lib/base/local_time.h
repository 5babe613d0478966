// Local wall-clock time for log lines.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace base {

// `when` broken down in the local time zone. localtime_r need not read TZ by
// itself, so the zone is loaded once per process before the first use.
std::tm LocalTime(std::time_t when);

// "YYYY/MM/DD" `between` "HH:MM:SS" in local time: four-digit year, the other
// fields two digits, 24-hour clock.
std::string LocalTimeStamp(std::time_t when, std::string_view between = " ");

}  // namespace base
