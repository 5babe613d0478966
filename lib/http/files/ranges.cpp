/*
 * Turns a Range header into start and length pairs that lie within the file. Each comma-separated
 * item is trimmed, split at its first dash and clamped to the size. A malformed item discards the
 * whole result, while an item starting past the end is only skipped.
 */
#include "lib/http/files/ranges.h"

#include <charconv>
#include <optional>

#include "lib/base/strings.h"

namespace http {

namespace {

std::string_view TrimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A signed decimal number that fits in 64 bits, with an optional sign.
std::optional<int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  // A negative number may reach 2^63, one more than the largest positive value.
  if (v > static_cast<uint64_t>(INT64_MAX) + (neg ? 1 : 0)) return std::nullopt;
  // Negating in unsigned arithmetic avoids signed overflow for the lowest 64-bit value.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace

std::string ByteRange::ContentRange(int64_t size) const {
  // The last position is inclusive: start 0 and length 500 of a 1000-byte file give "bytes
  // 0-499/1000".
  return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size);
}

RangeResult ParseRange(std::string_view header, int64_t size) {
  RangeResult out;
  if (header.empty()) return out;
  constexpr std::string_view kPrefix = "bytes=";
  if (!base::StartsWith(header, kPrefix)) return {RangeResult::kInvalid, {}};
  bool no_overlap = false;
  for (std::string_view item : base::Split(header.substr(kPrefix.size()), ',')) {
    item = TrimBlanks(item);
    if (item.empty()) continue;
    auto dash = item.find('-');
    if (dash == std::string_view::npos) return {RangeResult::kInvalid, {}};
    std::string_view first = TrimBlanks(item.substr(0, dash));
    std::string_view last = TrimBlanks(item.substr(dash + 1));
    ByteRange r;
    if (first.empty()) {
      // "-n": the last n bytes.
      if (last.empty() || last[0] == '-') return {RangeResult::kInvalid, {}};
      auto n = ParseInt(last);
      if (!n || *n < 0) return {RangeResult::kInvalid, {}};
      // A suffix longer than the file means all of it: "-500" of 200 bytes gives start 0, length
      // 200.
      if (*n > size) *n = size;
      r.start = size - *n;
      r.length = *n;
    } else {
      auto a = ParseInt(first);
      if (!a || *a < 0) return {RangeResult::kInvalid, {}};
      if (*a >= size) {
        // Remembered so that a list left empty by skipping is told apart from one that held no
        // items, which is kOk.
        no_overlap = true;
        continue;
      }
      r.start = *a;
      if (last.empty()) {
        r.length = size - r.start;
      } else {
        auto b = ParseInt(last);
        // The start is never negative here, so this comparison also rejects a negative end such as
        // "5--3".
        if (!b || r.start > *b) return {RangeResult::kInvalid, {}};
        // Clamping comes before the addition below, which could otherwise overflow. For 1000
        // bytes, "900-2000" ends at 999 and has length 100.
        if (*b >= size) *b = size - 1;
        r.length = *b - r.start + 1;
      }
    }
    out.ranges.push_back(r);
  }
  if (no_overlap && out.ranges.empty()) return {RangeResult::kNoOverlap, {}};
  return out;
}

}  // namespace http
