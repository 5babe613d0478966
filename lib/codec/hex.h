// Hexadecimal text to bytes, lenient in the way proof texts need: decoding
// never fails, it stops where the digits stop.
#pragma once

#include <string>
#include <string_view>

namespace codec {

// Turns digit pairs (0-9, a-f, A-F) into bytes from the left. Decoding stops
// at the first pair holding any other character, and the bytes before it are
// the result; a lone last digit is dropped. No "0x" prefix is skipped, so
// "0x12" gives no bytes.
std::string DecodeHexPrefix(std::string_view text);

}  // namespace codec
