// Reading one zlib stream (RFC 1950) held whole in memory, with the error
// texts the proof decoder promises its callers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace codec {

// Checks the 2-byte header, inflates the DEFLATE data and checks the Adler-32
// trailer; bytes after the trailer are not looked at. A header asking for a
// preset dictionary is accepted only with the identifier of the empty
// dictionary (1). Inflating more than `max_size` bytes fails while inflating,
// so a small hostile stream cannot make us allocate much.
//
// Error texts: "unexpected EOF" (stream shorter than its header, dictionary
// identifier, data or trailer), "zlib: invalid header", "zlib: invalid
// dictionary", "flate: corrupt input before offset N" (N: DEFLATE bytes read
// when the fault was found, header and dictionary identifier not counted),
// "zlib: invalid checksum", and "zlib: inflated data larger than N bytes".
base::Result<std::string> InflateZlib(std::string_view stream, size_t max_size);

}  // namespace codec
