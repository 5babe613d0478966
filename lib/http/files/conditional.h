// The conditional request headers of a file service whose files carry no
// entity tag.
#pragma once

#include <cstdint>

#include "lib/http/server/context.h"
#include "lib/http/server/http_date.h"

namespace http {

// What the preconditions decided for a resource modified at `mtime` (whole
// seconds; 0 means unknown, which turns the date conditions off).
struct Preconditions {
  int status = 0;     // 0: serve; 304 or 412: answer with this and stop
  bool use_range = false;  // the Range header counts (If-Range allowed it)
};

// If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since, then If-Range.
Preconditions EvaluatePreconditions(const Request& req, int64_t mtime);
// Only If-Modified-Since (directory listings): true when the answer is 304.
bool NotModifiedSince(const Request& req, int64_t mtime);

}  // namespace http
