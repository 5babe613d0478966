// Base64 in the standard alphabet with "=" padding, decoded by hand because
// callers show the exact position of the first bad character; and the
// encoder the proof builders (the dev validator, the tests) use.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace codec {

// Decodes `text` (RFC 4648 standard alphabet, "=" as the pad character).
// Carriage returns and line feeds are skipped wherever they stand; non-zero
// unused bits in the last group are accepted. On failure the error text is
// "illegal base64 data at input byte N", N being a zero-based offset into
// `text` with the line breaks counted.
base::Result<std::string> DecodeBase64(std::string_view text);

// Encodes `bytes` in the standard alphabet with "=" padding, no line breaks.
std::string EncodeBase64(std::string_view bytes);

}  // namespace codec
