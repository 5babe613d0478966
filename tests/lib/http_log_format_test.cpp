/*
 * Checks the pieces of an access log line one by one (durations, quoted paths, padding, colour
 * codes) and then the whole line that FormatAccessLine builds from an AccessLogEntry. The pieces
 * are mostly tested by tables of input and expected text walked in one loop, with the input
 * streamed into the failure message to name the broken row. The whole-line tests run in a fixture
 * that pins the process time zone, because the stamps are local time.
 */
#include "lib/http/layers/log_format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Below one second a single unit carries a decimal fraction without trailing zeros, so 12500ns is
// "12.5µs". From one minute on, the smaller units are written even when zero, so 60s is "1m0s".
// The INT64_MIN row guards the sign handling: its magnitude does not fit in int64_t, so a plain
// negation would overflow.
TEST(DurationText, EveryUnitAtFullPrecision) {
  const struct {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {850ns, "850ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {12500ns, "12.5\u00b5s"},
      {999999ns, "999.999\u00b5s"},
      {1ms, "1ms"},
      {1234567ns, "1.234567ms"},
      {3200us, "3.2ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {1000000001ns, "1.000000001s"},
      {45500ms, "45.5s"},
      {59500ms, "59.5s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {61500ms, "1m1.5s"},
      {1h, "1h0m0s"},
      {2h + 5s, "2h0m5s"},
      {-1500ms, "-1.5s"},
      {-850ns, "-850ns"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
      {nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::DurationText(c.d), c.text) << c.d.count();
}

// The fraction of a second is cut, not rounded: 61.5s gives "1m1s" and 60.999s still gives "1m0s",
// while 59.5s keeps its half second.
TEST(DurationText, LogLatencyCutsOnlyAboveOneMinute) {
  const struct {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {61500ms, "1m1s"},
      {59500ms, "59.5s"},
      {60s, "1m0s"},
      {60s + 1ns, "1m0s"},
      {60s + 999ms, "1m0s"},
      {2h + 5s + 123ms, "2h0m5s"},
      {12500ns, "12.5\u00b5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::DurationText(http::LogLatency(c.d)), c.text) << c.d.count();
}

TEST(QuoteString, EscapesWhatIsNotPrintable) {
  const struct {
    // A std::string and not a C string, because one row holds a NUL: its explicit length of 6
    // keeps the "x" behind the NUL.
    std::string in;
    const char* out;
  } cases[] = {
      {"", R"("")"},
      {"/a?b=1", R"("/a?b=1")"},
      {"/say \"hi\"", R"("/say \"hi\"")"},
      {"/back\\slash", R"("/back\\slash")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("/nul\0x", 6), R"("/nul\x00x")"},
      {"\x1b[31m\x7f", R"("\x1b[31m\x7f")"},
      // Bytes that are not UTF-8, one escape each: a lone continuation byte,
      // a cut-off sequence, an overlong form, a surrogate, past U+10FFFF.
      {"\x80", R"("\x80")"},
      {"\xe2\x82" "a", R"("\xe2\x82a")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xff", R"("\xff")"},
      // Characters that are valid but not printable.
      {"\u00a0", R"("\u00a0")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u200b", R"("\u200b")"},
      {"\u2028", R"("\u2028")"},
      {"\ufeff", R"("\ufeff")"},
      {"\u0085", R"("\u0085")"},
      {"\U000e0001", R"("\U000e0001")"},
      {"\U0010ffff", R"("\U0010ffff")"},
      {"\U000f0000", R"("\U000f0000")"},
      // Printable non-ASCII stays as it is, combining marks included.
      {"/caf\u00e9/\u65e5\u672c/\u00b5", "\"/caf\u00e9/\u65e5\u672c/\u00b5\""},
      {"e\u0301", "\"e\u0301\""},
      {"\U0001f600", "\"\U0001f600\""},
      {"\ufffd", "\"\ufffd\""},
      {" ", "\" \""},
  };
  for (const auto& c : cases) EXPECT_EQ(http::QuoteString(c.in), c.out) << c.in;
}

TEST(Padding, CountsCharactersNotBytes) {
  // "12.5µs" is six characters in seven bytes, so width 8 needs two blanks; counting bytes would
  // give one.
  EXPECT_EQ(http::PadLeft("12.5\u00b5s", 8), "  12.5\u00b5s");
  EXPECT_EQ(http::PadLeft("200", 3), "200");
  // Text wider than the column comes back whole: twelve characters in a column of 5 are not cut.
  EXPECT_EQ(http::PadLeft("1.234567891s", 5), "1.234567891s");
  EXPECT_EQ(http::PadRight("GET", 7), "GET    ");
  EXPECT_EQ(http::PadRight("PROPFIND", 7), "PROPFIND");
}

TEST(Colours, StatusAndMethodTables) {
  const struct {
    int status;
    const char* code;
  } statuses[] = {{100, "\x1b[97;41m"}, {200, "\x1b[97;42m"}, {299, "\x1b[97;42m"}, {301, "\x1b[90;47m"},
                  {404, "\x1b[90;43m"}, {499, "\x1b[90;43m"}, {500, "\x1b[97;41m"}};
  for (const auto& c : statuses) EXPECT_EQ(http::StatusColour(c.status), c.code) << c.status;
  // The lookup is case-sensitive: "get" gets the same bare reset code as TRACE, which has no
  // colour of its own.
  const struct {
    const char* method;
    const char* code;
  } methods[] = {{"GET", "\x1b[97;44m"},    {"POST", "\x1b[97;46m"},  {"PUT", "\x1b[90;43m"},
                 {"DELETE", "\x1b[97;41m"}, {"PATCH", "\x1b[97;42m"}, {"HEAD", "\x1b[97;45m"},
                 {"OPTIONS", "\x1b[90;47m"}, {"TRACE", "\x1b[0m"},    {"get", "\x1b[0m"}};
  for (const auto& c : methods) EXPECT_EQ(http::MethodColour(c.method), c.code) << c.method;
}

class AccessLine : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    // POSIX writes the offset that leads from local time to UTC, hence the minus for a zone ahead
    // of it.
    setenv("TZ", "XST-5", 1);  // five hours east of UTC: the stamp is local time
    // The C library takes over a changed TZ for certain only after tzset; localtime_r need not
    // look at it again.
    tzset();
  }
  void TearDown() override {
    if (saved_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", saved_.c_str(), 1);
    }
    tzset();
  }
  std::string saved_;
};

TEST_F(AccessLine, PlainAndColouredForms) {
  http::AccessLogEntry e;
  e.when = 1700000000;  // 2023-11-14 22:13:20 UTC
  e.status = 404;
  e.latency = 12500ns;
  e.client_ip = "127.0.0.1";
  e.method = "GET";
  e.path = "/a?b=1";
  // 22:13:20 UTC plus five hours falls on the next day, so the date changes too. Latency fills 13
  // columns, the address 15 and the method 7.
  EXPECT_EQ(http::FormatAccessLine(e, false),
            "[RN] 2023/11/15 - 03:13:20 | 404 |        12.5\u00b5s |       127.0.0.1 | GET      \"/a?b=1\"\n");
  // The colour codes wrap the blanks around status and method, so the visible columns stay where
  // the plain form has them.
  EXPECT_EQ(http::FormatAccessLine(e, true),
            "[RN] 2023/11/15 - 03:13:20 |\x1b[90;43m 404 \x1b[0m|        12.5\u00b5s |       127.0.0.1 |"
            "\x1b[97;44m GET     \x1b[0m \"/a?b=1\"\n");
  EXPECT_EQ(http::EntryTimePrefix(e.when), "2023/11/15 03:13:20 ");
  // The stamp is made once a second: another second gets its own text.
  e.when += 61;
  EXPECT_EQ(http::AccessTimeStamp(e.when), "2023/11/15 - 03:14:21");
  // Going back to an earlier second must work as well, so a kept stamp may be reused only for the
  // very second it was made for.
  EXPECT_EQ(http::AccessTimeStamp(e.when - 61), "2023/11/15 - 03:13:20");
}

TEST_F(AccessLine, ErrorLinesNumberedFromOne) {
  http::AccessLogEntry e{
      .when = 0, .status = 500, .latency = 0ns, .client_ip = "", .method = "OPTIONS", .path = "/\n", .errors = {}};
  // Ten errors, to show the number padded to two digits on both sides of the step from #09 to #10.
  for (int i = 1; i <= 10; ++i) e.errors.push_back("failure " + std::to_string(i));
  const std::string line = http::FormatAccessLine(e, false);
  // The newline in the path is written as an escape, so the first real newline is the end of the
  // access line itself.
  EXPECT_EQ(line.substr(0, line.find('\n') + 1),
            "[RN] 1970/01/01 - 05:00:00 | 500 |            0s |                 | OPTIONS  \"/\\n\"\n");
  EXPECT_NE(line.find("\nError #01: failure 1\nError #02: failure 2\n"), std::string::npos);
  EXPECT_TRUE(line.ends_with("Error #09: failure 9\nError #10: failure 10\n"));
}

}  // namespace
