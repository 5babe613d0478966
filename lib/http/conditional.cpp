/*
 * Reads and writes HTTP dates and decides what a request's conditional headers mean for a file
 * known only by its modification time. Dates become Unix seconds through day-count arithmetic,
 * without the C library's time zone or locale. Three parsers share one cursor and one range check,
 * and ParseHTTPDate tries them in turn. EvaluatePreconditions then applies the headers in a fixed
 * order, where an earlier one can settle the status or keep a later one from being read. Files
 * have no entity tags here, so only "*" can match in a tag list.
 */
#include "lib/http/conditional.h"

#include <cstdio>

#include "lib/base/strings.h"

namespace http {

namespace {

// Index 0 is Sunday, which the weekday sum in FormatHTTPDate relies on.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last.
  y -= m <= 2;
  // Rounds down for negative years too; plain division would round toward zero.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // The fraction gives the days before a month counted from March: 0 for March, 31 for April, 61
  // for May.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01, so the
  // latter comes out as 0.
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, with the same years that start in March.
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days first, so that dividing by 365 gives a year from 0 to 399 even on the
  // last day of the era.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // Months 10 and 11 counted from March are January and February, for which the next line adds the
  // year back.
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

int DaysIn(int64_t y, int m) {
  static constexpr int kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  // The month must be 1 to 12; Assemble refuses 0 before it calls this.
  return kLen[m - 1];
}

// A small cursor over the date text; each step consumes or fails.
struct Scanner {
  std::string_view s;
  // Once false it stays false and later steps consume nothing, so a parser can run to its end and
  // test it once.
  bool ok = true;

  bool Lit(std::string_view lit) {
    // Near the end of the text substr gives a shorter piece, which cannot equal the literal, so no
    // length check is needed.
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

// Turns the scanned fields into Unix seconds, or nothing if one is out of range. The order of
// tests matters: a month that was not found arrives as 0 and must be refused before DaysIn uses it
// as an index. A leap second written as 60 is refused.
std::optional<int64_t> Assemble(bool ok, int64_t year, int month, int day, int hh, int mm, int ss) {
  if (!ok || month < 1 || day < 1 || day > DaysIn(year, month) || hh > 23 || mm > 59 || ss > 59) {
    return std::nullopt;
  }
  return DaysFromCivil(year, month, day) * 86400 + hh * 3600 + mm * 60 + ss;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<int64_t> ParseIMF(std::string_view t) {
  Scanner sc{t};
  // The weekday has to be a known name but is not compared with the date. The example above gives
  // day 9075 and 784111777 seconds.
  sc.Name(kDays);
  sc.Lit(", ");
  int day = sc.Fixed(2);
  sc.Lit(" ");
  int month = sc.Name(kMonths) + 1;
  sc.Lit(" ");
  int year = sc.Fixed(4);
  sc.Lit(" ");
  int hh = sc.Short();
  sc.Lit(":");
  int mm = sc.Fixed(2);
  sc.Lit(":");
  int ss = sc.Fixed(2);
  sc.Lit(" GMT");
  return Assemble(sc.ok && sc.s.empty(), year, month, day, hh, mm, ss);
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
  int hh = sc.Short();
  sc.Lit(":");
  int mm = sc.Fixed(2);
  sc.Lit(":");
  int ss = sc.Fixed(2);
  sc.Lit(" ");
  bool zone = sc.s.size() >= 3 && sc.s.size() <= 5;
  for (char c : sc.s) zone = zone && c >= 'A' && c <= 'Z';
  // Two-digit years pivot at 69: 94 is 1994, 69 is 1969 and 68 is 2068.
  int64_t year = yy >= 69 ? 1900 + yy : 2000 + yy;
  return Assemble(sc.ok && zone, year, month, day, hh, mm, ss);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<int64_t> ParseAsctime(std::string_view t) {
  Scanner sc{t};
  sc.Name(kDays);
  sc.Lit(" ");
  int month = sc.Name(kMonths) + 1;
  sc.Lit(" ");
  // A one-digit day is padded with a second blank, as in "Nov  6"; "Nov 16" has just one.
  if (sc.ok && !sc.s.empty() && sc.s[0] == ' ') sc.s.remove_prefix(1);
  int day = sc.Short();
  sc.Lit(" ");
  int hh = sc.Short();
  sc.Lit(":");
  int mm = sc.Fixed(2);
  sc.Lit(":");
  int ss = sc.Fixed(2);
  sc.Lit(" ");
  int year = sc.Fixed(4);
  return Assemble(sc.ok && sc.s.empty(), year, month, day, hh, mm, ss);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// One entity tag at the start of `s` ("x" or W/"x"); empty when malformed.
// `rest` gets what follows it.
std::string_view ScanETag(std::string_view s, std::string_view& rest) {
  s = Trim(s);
  std::size_t start = base::StartsWith(s, "W/") ? 2 : 0;
  // The subtraction cannot wrap, since `start` is 2 only when "W/" is there. Two characters are
  // the least a tag can have: its quotes.
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      // `rest` is set only on success, so callers must test the result before they use it.
      rest = s.substr(i + 1);
      return s.substr(0, i + 1);
    }
    // Blanks and control characters make a tag malformed. The unsigned copy lets bytes past ASCII
    // compare as 0x80 and up.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

// Whether a list of entity tags holds "*". Files have no tag, so no listed
// tag ever matches; a malformed list ends the scan without a match.
bool ListHasStar(std::string_view list) {
  // Each turn removes a comma or a whole tag, so the loop ends. In `"a", W/"b", *` the star is
  // found, but a star inside quotes is just part of a tag.
  for (;;) {
    list = Trim(list);
    if (list.empty()) return false;
    if (list[0] == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list[0] == '*') return true;
    std::string_view rest;
    if (ScanETag(list, rest).empty()) return false;
    list = rest;
  }
}

enum class Cond { kNone, kTrue, kFalse };

// The resource counts as unmodified since the date when its time, cut to
// whole seconds, is not after it.
Cond ModifiedAfter(std::string_view header, int64_t mtime) {
  // kNone means the header has no say: it is absent, its date cannot be read, or the file's time
  // is 0, which counts as unknown.
  if (header.empty() || mtime == 0) return Cond::kNone;
  auto t = ParseHTTPDate(header);
  if (!t) return Cond::kNone;
  return mtime <= *t ? Cond::kFalse : Cond::kTrue;
}

}  // namespace

std::string FormatHTTPDate(int64_t unix_seconds) {
  int64_t days = unix_seconds / 86400;
  int64_t secs = unix_seconds % 86400;
  // Division rounds toward zero, so a time before 1970 needs a step back: -1 becomes day -1 and
  // second 86399, which is 23:59:59 on 1969-12-31.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  int64_t y;
  int m, d;
  CivilFromDays(days, y, m, d);
  // Adding 11 rather than 4 keeps the sum positive for negative days: day 0 gives 4, Thursday, and
  // day -1 gives 3, Wednesday.
  const int wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04lld %02d:%02d:%02d GMT", kDays[wday], d, kMonths[m - 1],
                static_cast<long long>(y), static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                static_cast<int>(secs % 60));
  return buf;
}

std::optional<int64_t> ParseHTTPDate(std::string_view text) {
  // The order does not change the result: "Sunday, ..." fails here because ", " must follow "Sun".
  // Blanks around the text make all three fail.
  if (auto t = ParseIMF(text)) return t;
  if (auto t = ParseRFC850(text)) return t;
  return ParseAsctime(text);
}

bool NotModifiedSince(const Request& req, int64_t mtime) {
  if (req.method != "GET" && req.method != "HEAD") return false;
  return ModifiedAfter(req.Header("If-Modified-Since"), mtime) == Cond::kFalse;
}

Preconditions EvaluatePreconditions(const Request& req, int64_t mtime) {
  Preconditions out;
  Cond match = Cond::kNone;
  // A list without "*" fails the condition outright, and If-Unmodified-Since is read only when
  // If-Match is absent.
  if (auto im = req.Header("If-Match"); !im.empty()) match = ListHasStar(im) ? Cond::kTrue : Cond::kFalse;
  if (match == Cond::kNone) {
    // If-Unmodified-Since fails when the file changed after the date.
    Cond after = ModifiedAfter(req.Header("If-Unmodified-Since"), mtime);
    if (after == Cond::kTrue) match = Cond::kFalse;
  }
  if (match == Cond::kFalse) {
    out.status = 412;
    return out;
  }
  const bool get_or_head = req.method == "GET" || req.method == "HEAD";
  if (auto inm = req.Header("If-None-Match"); !inm.empty()) {
    if (ListHasStar(inm)) {
      // The file exists, so "*" matches: a read is answered with 304, and another method is
      // refused with 412.
      out.status = get_or_head ? 304 : 412;
      return out;
    }
    // Any other list passes, and If-Modified-Since is not looked at.
  } else if (NotModifiedSince(req, mtime)) {
    out.status = 304;
    return out;
  }
  if (req.Header("Range").empty()) return out;
  out.use_range = true;
  auto ir = req.Header("If-Range");
  // Without If-Range, or for a method other than GET and HEAD, the Range header stands on its own.
  if (!get_or_head || ir.empty()) return out;
  std::string_view rest;
  if (!ScanETag(ir, rest).empty()) {
    out.use_range = false;  // no tag of ours can match
    return out;
  }
  auto t = ParseHTTPDate(ir);
  // The time must be equal, not merely no later: a file replaced by an older one has also changed.
  // An unreadable date or an unknown time turns the range off.
  out.use_range = mtime != 0 && t && *t == mtime;
  return out;
}

}  // namespace http
