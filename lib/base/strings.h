// Small string helpers shared by the libraries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

std::string ToLowerASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);
std::string_view TrimSpace(std::string_view s);  // blanks, tabs, CR, LF
std::vector<std::string_view> Split(std::string_view s, char sep);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
inline constexpr std::string_view kHexLower = "0123456789abcdef";
inline constexpr std::string_view kHexUpper = "0123456789ABCDEF";

// The value of a hexadecimal digit (either case), or -1 for any other character.
int HexDigitValue(char c);
// Appends the low `digits` hexadecimal digits of `v`, most significant first.
void AppendHex(std::string& out, uint64_t v, int digits, bool upper = false);
// Lower-case hexadecimal text of bytes, two digits per byte.
std::string HexLower(std::string_view bytes);

}  // namespace base
