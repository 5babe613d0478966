// Range header parsing against a file size.
#include <gtest/gtest.h>

#include "lib/http/files/ranges.h"

namespace {

// One row: the expected ranges stand in header order as start and length, not as start and end.
struct Case {
  const char* header;
  int64_t size;
  http::RangeResult::Kind kind;
  std::vector<std::pair<int64_t, int64_t>> ranges;  // start, length
};

// A syntax fault anywhere makes the whole header invalid, even behind a good range as in
// "bytes=1-2,x". Well-formed ranges that all start at or past the size give kNoOverlap instead. An
// empty header is kOk without ranges. For size 10, "bytes=2-" starts at 2 and has length 10 - 2 =
// 8.
TEST(ParseRange, Table) {
  using K = http::RangeResult;
  const Case cases[] = {
      {"", 10, K::kOk, {}},
      {"bytes=0-4", 10, K::kOk, {{0, 5}}},
      {"bytes=2-", 10, K::kOk, {{2, 8}}},
      {"bytes=-3", 10, K::kOk, {{7, 3}}},
      {"bytes=-20", 10, K::kOk, {{0, 10}}},   // suffix longer than the file: all of it
      {"bytes=5-100", 10, K::kOk, {{5, 5}}},  // end clamped
      {"bytes=-0", 10, K::kOk, {{10, 0}}},
      {"bytes=0-0,-2", 10, K::kOk, {{0, 1}, {8, 2}}},
      {"bytes=0-5, 3-8", 10, K::kOk, {{0, 6}, {3, 6}}},  // overlaps kept
      {"bytes= 1-2 ,, ,3-4 ", 10, K::kOk, {{1, 2}, {3, 2}}},
      {"bytes=1 - 2", 10, K::kOk, {{1, 2}}},
      {"bytes=10-", 10, K::kNoOverlap, {}},
      {"bytes=10-20,30-", 10, K::kNoOverlap, {}},
      {"bytes=10-20,0-0", 10, K::kOk, {{0, 1}}},  // the one past the end is dropped
      {"bytes=0-0", 0, K::kNoOverlap, {}},
      {"bytes=5-4", 10, K::kInvalid, {}},
      {"bytes=a-4", 10, K::kInvalid, {}},
      {"bytes=4", 10, K::kInvalid, {}},
      {"bytes=-", 10, K::kInvalid, {}},
      {"bytes=--3", 10, K::kInvalid, {}},
      {"bytes=-1-", 10, K::kInvalid, {}},
      {"bytes=1-x", 10, K::kInvalid, {}},
      {"bytes=1-2,x", 10, K::kInvalid, {}},
      {"bytes=99999999999999999999-", 10, K::kInvalid, {}},
      {"items=0-1", 10, K::kInvalid, {}},
      {"Bytes=0-1", 10, K::kInvalid, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    auto r = http::ParseRange(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind);
    std::vector<std::pair<int64_t, int64_t>> got;
    // Pairs can be compared and printed by EXPECT_EQ as whole vectors.
    for (const auto& br : r.ranges) got.emplace_back(br.start, br.length);
    EXPECT_EQ(got, c.ranges);
  }
}

TEST(ParseRange, ContentRange) {
  // The end is inclusive: 2 + 3 - 1 = 4. The extra parentheses keep the macro from splitting its
  // arguments at the comma in the braces.
  EXPECT_EQ((http::ByteRange{2, 3}).ContentRange(10), "bytes 2-4/10");
  // A zero length puts the end one before the start: 10 + 0 - 1 = 9.
  EXPECT_EQ((http::ByteRange{10, 0}).ContentRange(10), "bytes 10-9/10");
}

}  // namespace
