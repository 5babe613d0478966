// UTF-8 helpers private to the option parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace flags::detail {

// Length of the well-formed UTF-8 sequence that starts at s[i], or 0.
size_t ValidSequence(std::string_view s, size_t i);

// The UTF-8 form of a code point.
void AppendUTF8(std::string& out, uint32_t r);

}  // namespace flags::detail
