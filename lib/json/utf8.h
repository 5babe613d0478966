// UTF-8 as the reader and the writer see it (internal to lib/json): the
// shared decoder of lib/base, with an invalid byte read as one U+FFFD.
#pragma once

#include <cstddef>
#include <string_view>

#include "lib/base/utf8.h"

namespace json::internal {

inline constexpr char32_t kReplacement = base::kReplacementRune;

// Decodes the rune at the start of `s` (not empty). A byte that does not
// start a valid, complete, shortest-form sequence (surrogates excluded) gives
// U+FFFD with width 1, so that every such byte stands for one replacement
// character.
struct Rune {
  char32_t value;
  size_t width;
};

inline Rune DecodeRune(std::string_view s) {
  char32_t r = 0;
  const size_t width = base::DecodeRune(s, r);
  if (width == 0) return {kReplacement, 1};
  return {r, width};
}

using base::AppendRune;

}  // namespace json::internal
