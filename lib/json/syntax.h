// The syntax check that runs over the whole text before anything is built
// (internal to lib/json).
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace json::internal {

// Containers nest at most this deep; deeper text is a syntax error, which
// also keeps every later recursive walk over the tree shallow.
inline constexpr size_t kMaxDepth = 10000;

// Empty when `text` is exactly one JSON value with white space around it.
base::Error CheckSyntax(std::string_view text);

// The byte as it appears in a syntax error: the character with that code
// point, escaped the way a quoted Go rune literal would be, in single quotes.
std::string QuoteChar(unsigned char c);

}  // namespace json::internal
