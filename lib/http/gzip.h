// Response compression: gzip for clients that accept it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/http/context.h"

namespace http {

struct GzipOptions {
  int level = 6;
  // Compressed copies of whole files kept in memory (see GzipCache): up to
  // this many bytes in all, of files up to `cache_max_file` bytes each.
  std::size_t cache_bytes = 1 << 20;
  int64_t cache_max_file = 1 << 20;
};

HandlerFunc Gzip(GzipOptions options = {});

}  // namespace http
