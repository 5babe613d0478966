// The Range request header ("bytes=..."), resolved against a file's size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  // "bytes a-b/size"
  std::string ContentRange(int64_t size) const;
};

struct [[nodiscard]] RangeResult {
  enum Kind { kOk, kInvalid, kNoOverlap } kind = kOk;
  std::vector<ByteRange> ranges;  // kOk: in request order, overlaps kept; empty: whole file
};

// An empty header gives no ranges. A malformed item or a start after its end
// is kInvalid; items starting at or past the size are dropped, and when none
// is left that is kNoOverlap.
RangeResult ParseRange(std::string_view header, int64_t size);

}  // namespace http
