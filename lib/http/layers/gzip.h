// Response compression: gzip for clients that accept it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/http/server/context.h"

namespace http {

struct GzipOptions {
  int level = 6;
  // Compressed copies of whole files kept in memory (see GzipCache): up to
  // this many bytes in all, of files up to `cache_max_file` bytes each.
  std::size_t cache_bytes = 1 << 20;
  int64_t cache_max_file = 1 << 20;
};

HandlerFunc Gzip(GzipOptions options = {});

// The gzip stream the layer at `level` would send for `body` written whole,
// in the pieces it would write it in; level 0 when no compressor could be
// made. For answers sent many times (Context::JSON with a GzipForm).
GzipForm MakeGzipForm(std::string_view body, int level);

}  // namespace http
