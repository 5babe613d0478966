// Writing a zlib stream (RFC 1950), for the proof builders (the dev
// validator, the tests).
#pragma once

#include <string>
#include <string_view>

namespace codec {

// A zlib stream of `data` at a zlib compression level (-1: zlib's default);
// empty only for a level zlib does not know.
std::string CompressZlib(std::string_view data, int level = -1);

}  // namespace codec
