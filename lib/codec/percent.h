// Percent-decoding of URL pieces (%XX escapes, either case of hex digit).
// A "+" always stays a "+": nothing here decodes form fields, where it
// would stand for a blank.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace codec {

// Whether text[i] is a "%" followed by two hex digits.
bool IsPercentEscape(std::string_view text, std::size_t i);

// Decodes every escape. A "%" that is not followed by two hex digits fails
// with `invalid URL escape "%XY"`, quoting that "%" and at most the two bytes
// after it.
base::Result<std::string> PercentDecode(std::string_view text);

// Decodes the escapes there are; a "%" that begins none stays as it is, and
// so do the bytes after it.
std::string PercentDecodeLenient(std::string_view text);

}  // namespace codec
