// UTF-8 decoding and encoding shared by the libraries.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

inline constexpr char32_t kReplacementRune = 0xFFFD;

// Decodes the character at the start of `s` into `out` and returns its
// length in bytes, or 0 when the bytes there are no valid, complete,
// shortest-form sequence (surrogates and values past U+10FFFF included) or
// `s` is empty; `out` is left alone then.
std::size_t DecodeRune(std::string_view s, char32_t& out);

// Appends the UTF-8 form of `r`; a surrogate or a value past U+10FFFF is
// written as U+FFFD.
void AppendRune(std::string& out, char32_t r);

// The longest prefix of `s` that is at most `max_bytes` long and does not end
// inside a multi-byte character. Bytes that are no valid UTF-8 count as
// characters of one byte, so any text can be cut.
std::string_view CutUTF8(std::string_view s, std::size_t max_bytes);

// `s` whole when it is at most `max_bytes` long; otherwise cut by CutUTF8 to
// leave room for "...", which is appended, so the result never exceeds
// `max_bytes` (for max_bytes >= 3).
std::string Abbreviate(std::string_view s, std::size_t max_bytes);

}  // namespace base
