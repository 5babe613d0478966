// The ledger calls' request bodies and the CSV quoting.
#include "node/ledger/claims_csv.h"
#include "node/ledger/ledger_requests.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LedgerRoutes, EarningsBodies) {
  struct Case {
    std::string body;
    int days;  // -1: an error
    std::string error;
  };
  // A missing body, blank space, null and an absent or null member all give the default of 30. A
  // number must be written as a plain integer: 7.0 and 1e1 are refused although their values are
  // whole and in range. A number too long for any integer type gets the same range error, and an
  // unknown member is ignored.
  const Case cases[] = {
      {"", 30, ""},
      {" \r\n", 30, ""},
      {"null", 30, ""},
      {"{}", 30, ""},
      {R"({"days":null})", 30, ""},
      {R"({"days":1})", 1, ""},
      {R"({"days":3660,"other":"x"})", 3660, ""},
      {R"({"days":0})", -1, "days: must be an integer from 1 to 3660"},
      {R"({"days":3661})", -1, "days: must be an integer from 1 to 3660"},
      {R"({"days":7.0})", -1, "days: must be an integer from 1 to 3660"},
      {R"({"days":1e1})", -1, "days: must be an integer from 1 to 3660"},
      {R"({"days":"7"})", -1, "days: must be an integer from 1 to 3660"},
      {R"({"days":-1})", -1, "days: must be an integer from 1 to 3660"},
      {R"({"days":99999999999999999999999})", -1, "days: must be an integer from 1 to 3660"},
      {"[1]", -1, "body: must be a JSON object"},
      {"{", -1, "body: unexpected end of JSON input"},
      {"{} x", -1, "body: invalid character 'x' after top-level value"},
  };
  for (const Case& c : cases) {
    auto r = node::ParseEarningsRequest(c.body);
    // The negative marker is never compared with a parsed value; it only selects the error branch.
    if (c.days < 0) {
      ASSERT_FALSE(r.Ok()) << c.body;
      EXPECT_EQ(r.Err().Text(), c.error) << c.body;
    } else {
      ASSERT_TRUE(r.Ok()) << c.body << ": " << r.Err().Text();
      EXPECT_EQ(r->days, c.days) << c.body;
    }
  }
}

TEST(LedgerRoutes, ClaimsBodies) {
  auto r = node::ParseClaimsRequest("");
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r->before, 0);
  EXPECT_EQ(r->limit, 50);
  // Both values are the largest accepted: before is the top of int64_t, and one more is refused
  // below, not wrapped to a negative id.
  r = node::ParseClaimsRequest(R"({"before":9223372036854775807,"limit":500})");
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r->before, 9223372036854775807);
  EXPECT_EQ(r->limit, 500);
  struct Bad {
    const char* body;
    const char* error;
  };
  for (const Bad& b : {Bad{R"({"limit":0})", "limit: must be an integer from 1 to 500"},
                       Bad{R"({"limit":501})", "limit: must be an integer from 1 to 500"},
                       Bad{R"({"before":-1})", "before: must be a row id, an integer from 0 up"},
                       Bad{R"({"before":9223372036854775808})", "before: must be a row id, an integer from 0 up"},
                       Bad{R"({"before":true})", "before: must be a row id, an integer from 0 up"}}) {
    auto bad = node::ParseClaimsRequest(b.body);
    ASSERT_FALSE(bad.Ok()) << b.body;
    EXPECT_EQ(bad.Err().Text(), b.error);
  }
}

// Two separate rules meet here. A comma, quote, CR or LF anywhere puts the field in quotes, with
// inner quotes doubled. A first character of =, +, -, @, tab or CR gets an apostrophe in front.
// "\rx" needs both, "\tx" only the apostrophe, and "a=1" neither, since its = is not first.
TEST(LedgerRoutes, CSVFieldsAreQuotedOnlyWhenNeededAndNeverFormulas) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {Case{"plain text: ok", "plain text: ok"}, Case{"", ""}, Case{"a,b", "\"a,b\""},
                        Case{"say \"hi\"", "\"say \"\"hi\"\"\""}, Case{"two\nlines", "\"two\nlines\""},
                        Case{"cr\r", "\"cr\r\""},
                        // A cell a spreadsheet would run as a formula stays text.
                        Case{"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
                        Case{"=cmd|' /C calc'!A0", "'=cmd|' /C calc'!A0"}, Case{"+1", "'+1"}, Case{"-1", "'-1"},
                        Case{"@SUM(A1)", "'@SUM(A1)"}, Case{"\tx", "'\tx"}, Case{"\rx", "\"'\rx\""},
                        Case{"a=1", "a=1"}, Case{"'=quoted", "'=quoted"}}) {
    // The field is appended to what the string holds, so each case starts with an empty one.
    std::string out;
    node::AppendCSVField(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

}  // namespace
