// Appending to the text of an answer's head: literals without measuring
// them at run time, and numbers without a detour through a string.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>

namespace http {

template <std::size_t N>
void Append(std::string& out, const char (&text)[N]) {
  out.append(text, N - 1);
}

inline void AppendUint(std::string& out, uint64_t n, int base = 10) {
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, n, base);
  out.append(tmp, r.ptr);
}

}  // namespace http
