// HTTP dates and the conditional headers of a file without an entity tag.
#include <gtest/gtest.h>

#include <ctime>

#include "lib/http/files/conditional.h"
#include "lib/http/server/http_date.h"

namespace {

// Checks the conversion between seconds since 1970 and HTTP date text, then the decision a GET or
// HEAD gets from its conditional headers when the file is known only by its modification time.
// This one second serves as the text to produce, as the result of parsing and as the file's time,
// so the header dates of the later table lie at it or one second to either side. In that table
// status 0 means that no condition cut the request short, and use_range tells whether a Range
// header is to be obeyed.
constexpr int64_t kNov6 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

TEST(HTTPDate, FormatAndParseForms) {
  EXPECT_EQ(http::FormatHTTPDate(kNov6), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http::FormatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(http::FormatHTTPDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(http::FormatHTTPDate(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
  // This is the last second of year 9999. The next one needs a fifth year digit, so the text grows
  // past its usual 29 characters instead of being cut.
  EXPECT_EQ(http::FormatHTTPDate(253402300799), "Fri, 31 Dec 9999 23:59:59 GMT");
  EXPECT_EQ(http::FormatHTTPDate(253402300800), "Sat, 01 Jan 10000 00:00:00 GMT");
  EXPECT_EQ(http::FormatHTTPDate(-62135596800), "Mon, 01 Jan 0001 00:00:00 GMT");
  // The Date header's text, made once a second, reads back as now.
  const auto before = std::time(nullptr);
  const auto now = http::ParseHTTPDate(http::HTTPDateNow());
  ASSERT_TRUE(now.has_value()) << http::HTTPDateNow();
  // The clock is read on both sides of the call, so a second that ticks over in between does not
  // fail the test.
  EXPECT_GE(*now, before);
  EXPECT_LE(*now, std::time(nullptr));

  struct Case {
    const char* text;
    // Empty means the text is refused. It has to differ from 0, which is the right answer for the
    // 01-Jan-70 row.
    std::optional<int64_t> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kNov6},
      {"sun, 06 nov 1994 08:49:37 GMT", kNov6},  // names without regard to case
      {"Sunday, 06-Nov-94 08:49:37 GMT", kNov6},
      {"Sun Nov  6 08:49:37 1994", kNov6},
      {"Sun Nov 6 08:49:37 1994", kNov6},
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Sunday, 01-Jan-68 00:00:00 GMT", 3092601600},  // two-digit years below 69 are 20xx
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Mon, 29 Feb 2100 00:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(http::ParseHTTPDate(c.text), c.want);
  }
}

struct Case {
  const char* name;
  // The pointers are borrowed: rows made with before.c_str() and its siblings are valid just as
  // long as those strings live in the test.
  std::vector<std::pair<const char*, const char*>> headers;
  int status;
  bool use_range;
};

TEST(Preconditions, Table) {
  const std::string at = http::FormatHTTPDate(kNov6);
  const std::string before = http::FormatHTTPDate(kNov6 - 1);
  const std::string after = http::FormatHTTPDate(kNov6 + 1);
  const Case cases[] = {
      {"none", {}, 0, false},
      {"range only", {{"Range", "bytes=0-1"}}, 0, true},
      {"if-match star", {{"If-Match", "*"}}, 0, false},
      {"if-match tag", {{"If-Match", "\"abc\""}}, 412, false},
      {"if-match list with star", {{"If-Match", "\"abc\", *"}}, 0, false},
      {"if-match malformed", {{"If-Match", "abc"}}, 412, false},
      {"if-match star beats unmodified-since", {{"If-Match", "*"}, {"If-Unmodified-Since", before.c_str()}}, 0, false},
      {"unmodified since before", {{"If-Unmodified-Since", before.c_str()}}, 412, false},
      {"unmodified since equal", {{"If-Unmodified-Since", at.c_str()}}, 0, false},
      {"unmodified since bad date", {{"If-Unmodified-Since", "yesterday"}}, 0, false},
      {"none-match star", {{"If-None-Match", "*"}}, 304, false},
      {"none-match list with star", {{"If-None-Match", "\"a\", W/\"b\", *"}}, 304, false},
      {"none-match list", {{"If-None-Match", "\"a\", W/\"b\""}}, 0, false},
      {"none-match list hides modified-since", {{"If-None-Match", "\"a\""}, {"If-Modified-Since", at.c_str()}}, 0, false},
      {"modified since equal", {{"If-Modified-Since", at.c_str()}}, 304, false},
      {"modified since later", {{"If-Modified-Since", after.c_str()}}, 304, false},
      {"modified since older", {{"If-Modified-Since", before.c_str()}}, 0, false},
      {"modified since bad date", {{"If-Modified-Since", "soon"}}, 0, false},
      {"if-range equal date", {{"Range", "bytes=0-1"}, {"If-Range", at.c_str()}}, 0, true},
      {"if-range other date", {{"Range", "bytes=0-1"}, {"If-Range", before.c_str()}}, 0, false},
      {"if-range tag", {{"Range", "bytes=0-1"}, {"If-Range", "\"abc\""}}, 0, false},
      {"if-range garbage", {{"Range", "bytes=0-1"}, {"If-Range", "later"}}, 0, false},
  };
  for (const Case& c : cases) {
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(std::string(c.name) + " " + method);
      // A fresh request for each run, since headers left over from the previous row would change
      // the decision.
      http::Request req;
      req.method = method;
      for (const auto& [k, v] : c.headers) req.headers.set(k, v);
      auto p = http::EvaluatePreconditions(req, kNov6);
      EXPECT_EQ(p.status, c.status);
      EXPECT_EQ(p.use_range, c.use_range);
    }
  }
}

// A modification time of 0 stands for unknown. Taken as a real time, 0 would lie before kNov6 and
// If-Modified-Since would give 304; instead the status stays 0.
TEST(Preconditions, UnknownTimeTurnsDatesOff) {
  http::Request req;
  req.method = "GET";
  req.headers.set("If-Modified-Since", http::FormatHTTPDate(kNov6));
  req.headers.set("If-Unmodified-Since", http::FormatHTTPDate(1));
  EXPECT_EQ(http::EvaluatePreconditions(req, 0).status, 0);
  EXPECT_FALSE(http::NotModifiedSince(req, 0));
  // The same header matches once the time is known, so the false above comes from the 0 and not
  // from the date text.
  EXPECT_TRUE(http::NotModifiedSince(req, kNov6));
}

}  // namespace
