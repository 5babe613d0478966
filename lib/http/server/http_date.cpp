#include "lib/http/server/http_date.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "lib/base/strings.h"

namespace http {

namespace {

namespace chr = std::chrono;

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over the date text; each step consumes or fails.
struct Scanner {
  std::string_view s;
  bool ok = true;

  bool Lit(std::string_view lit) {
    if (ok && s.substr(0, lit.size()) == lit) {
      s.remove_prefix(lit.size());
      return true;
    }
    ok = false;
    return false;
  }
  // Exactly `n` digits.
  int Fixed(int n) {
    int v = 0;
    for (int i = 0; i < n; ++i) {
      if (!ok || s.empty() || s[0] < '0' || s[0] > '9') {
        ok = false;
        return 0;
      }
      v = v * 10 + (s[0] - '0');
      s.remove_prefix(1);
    }
    return v;
  }
  // One or two digits.
  int Short() {
    int v = Fixed(1);
    if (ok && !s.empty() && s[0] >= '0' && s[0] <= '9') v = v * 10 + Fixed(1);
    return v;
  }
  // "H:MM:SS" or "HH:MM:SS", 24-hour clock; the seconds into the day.
  int Clock() {
    const int hh = Short();
    Lit(":");
    const int mm = Fixed(2);
    Lit(":");
    const int ss = Fixed(2);
    if (hh > 23 || mm > 59 || ss > 59) ok = false;
    return hh * 3600 + mm * 60 + ss;
  }
  // One name of the table, compared without regard to case; its index.
  template <std::size_t N>
  int Name(const char* const (&table)[N]) {
    if (!ok) return -1;
    for (std::size_t i = 0; i < N; ++i) {
      std::string_view name = table[i];
      if (s.size() >= name.size() && base::EqualFoldASCII(s.substr(0, name.size()), name)) {
        s.remove_prefix(name.size());
        return static_cast<int>(i);
      }
    }
    ok = false;
    return -1;
  }
};

// Seconds since the epoch of a UTC date and a time of day in seconds;
// nullopt for a day the month does not have.
std::optional<int64_t> Assemble(bool ok, int year, int month, int day, int clock) {
  if (!ok) return std::nullopt;
  const chr::year_month_day date{chr::year{year}, chr::month{static_cast<unsigned>(month)},
                                 chr::day{static_cast<unsigned>(day)}};
  if (!date.ok()) return std::nullopt;
  const int64_t days = chr::sys_days{date}.time_since_epoch().count();
  return days * 86400 + clock;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<int64_t> ParseIMF(std::string_view t) {
  Scanner sc{t};
  sc.Name(kDays);
  sc.Lit(", ");
  int day = sc.Fixed(2);
  sc.Lit(" ");
  int month = sc.Name(kMonths) + 1;
  sc.Lit(" ");
  int year = sc.Fixed(4);
  sc.Lit(" ");
  const int clock = sc.Clock();
  sc.Lit(" GMT");
  return Assemble(sc.ok && sc.s.empty(), year, month, day, clock);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; any upper-case zone name reads as UTC.
std::optional<int64_t> ParseRFC850(std::string_view t) {
  Scanner sc{t};
  sc.Name(kLongDays);
  sc.Lit(", ");
  int day = sc.Fixed(2);
  sc.Lit("-");
  int month = sc.Name(kMonths) + 1;
  sc.Lit("-");
  int yy = sc.Fixed(2);
  sc.Lit(" ");
  const int clock = sc.Clock();
  sc.Lit(" ");
  bool zone = sc.s.size() >= 3 && sc.s.size() <= 5;
  for (char c : sc.s) zone = zone && c >= 'A' && c <= 'Z';
  const int year = yy >= 69 ? 1900 + yy : 2000 + yy;
  return Assemble(sc.ok && zone, year, month, day, clock);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<int64_t> ParseAsctime(std::string_view t) {
  Scanner sc{t};
  sc.Name(kDays);
  sc.Lit(" ");
  int month = sc.Name(kMonths) + 1;
  sc.Lit(" ");
  if (sc.ok && !sc.s.empty() && sc.s[0] == ' ') sc.s.remove_prefix(1);
  int day = sc.Short();
  sc.Lit(" ");
  const int clock = sc.Clock();
  sc.Lit(" ");
  int year = sc.Fixed(4);
  return Assemble(sc.ok && sc.s.empty(), year, month, day, clock);
}

}  // namespace

void AppendHTTPDate(std::string& out, int64_t unix_seconds) {
  // Formatted by hand: this runs for every file answer, and a printf costs
  // ten times as much.
  const chr::sys_seconds when{chr::seconds{unix_seconds}};
  const chr::sys_days day = chr::floor<chr::days>(when);
  const chr::year_month_day date{day};
  const int64_t clock = (when - day).count();
  const int year = static_cast<int>(date.year());
  char buf[32];
  char* p = buf;
  auto two = [&p](int64_t v) {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  for (const char* d = kDays[chr::weekday{day}.c_encoding()]; *d != 0;) *p++ = *d++;
  *p++ = ',';
  *p++ = ' ';
  two(static_cast<unsigned>(date.day()));
  *p++ = ' ';
  for (const char* m = kMonths[static_cast<unsigned>(date.month()) - 1]; *m != 0;) *p++ = *m++;
  *p++ = ' ';
  if (year >= 0 && year <= 9999) {
    two(year / 100);
    two(year % 100);
  } else {
    // Years no file carries; the general form keeps them exact.
    p += std::snprintf(p, 12, "%04d", year);
  }
  *p++ = ' ';
  two(clock / 3600);
  *p++ = ':';
  two(clock / 60 % 60);
  *p++ = ':';
  two(clock % 60);
  out.append(buf, static_cast<std::size_t>(p - buf)).append(" GMT");
}

std::string FormatHTTPDate(int64_t unix_seconds) {
  std::string out;
  AppendHTTPDate(out, unix_seconds);
  return out;
}

std::string_view HTTPDateNow() {
  thread_local std::time_t cached = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != cached) {
    text.clear();
    AppendHTTPDate(text, static_cast<int64_t>(now));
    cached = now;
  }
  return text;
}

std::optional<int64_t> ParseHTTPDate(std::string_view text) {
  if (auto t = ParseIMF(text)) return t;
  if (auto t = ParseRFC850(text)) return t;
  return ParseAsctime(text);
}

}  // namespace http
