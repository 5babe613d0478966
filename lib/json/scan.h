// Walking text that has already passed the syntax check (internal to
// lib/json). The grammar is known to hold, so these only find where things
// end and decode strings; none of them allocates unless asked to fill a
// string.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace json::internal {

// The first position at or after `pos` that is not white space.
size_t SkipSpace(std::string_view s, size_t pos);

// The position just after the value that starts at `pos`: a container with
// everything inside it, a string with its closing quote, a literal, a number.
// Costs no memory whatever the value's size or depth.
size_t SkipValue(std::string_view s, size_t pos);

// The length in bytes of the string literal at `pos` once decoded.
size_t DecodedSize(std::string_view s, size_t pos);

// Decodes the string literal at `pos` onto `out` and returns the position
// after its closing quote. Escapes are resolved, invalid UTF-8 and lone
// surrogates become U+FFFD. Once `out` would grow past `cap` bytes nothing
// more is appended and `*cut` (when given) is set; the literal is still
// passed whole.
size_t ReadString(std::string_view s, size_t pos, std::string& out, size_t cap = std::string::npos,
                  bool* cut = nullptr);

// What Parse and Unmarshal return when the values they would build or hand
// out cost more than `budget` bytes.
base::Error BudgetError(size_t budget);

}  // namespace json::internal
