// Decoding a gzip stream (RFC 1952) as it arrives in pieces, the way an HTTP
// client reads a gzip-encoded answer: members one after another, each header
// and trailer checked, and the inflated size bounded.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace codec {

class GunzipStream {
 public:
  // Inflating more than `max_output` bytes in all is an error.
  explicit GunzipStream(std::size_t max_output);
  ~GunzipStream();
  GunzipStream(const GunzipStream&) = delete;
  GunzipStream& operator=(const GunzipStream&) = delete;

  // Inflates `in`, appending to `out`. Error texts: "gzip: invalid header",
  // "gzip: invalid checksum" (the CRC-32 or the length in a trailer),
  // "gzip: corrupt compressed data", and "gzip: inflated data larger than N
  // bytes"; after an error the stream takes nothing more.
  base::Error Feed(std::string_view in, std::string& out);
  // The input is over. No input at all is an empty answer; a stream that
  // stops inside a member (its header, data or trailer) is "unexpected EOF".
  base::Error Finish();
  // Whether the error was the bound on the inflated size.
  bool TooLarge() const { return too_large_; }

 private:
  base::Error Fail(std::string text);

  z_stream z_{};
  gz_header header_{};
  bool ok_ = false;
  bool in_member_ = false;  // bytes of a member have been read and it has not ended
  bool too_large_ = false;
  base::Error error_;
  std::size_t max_output_;
  std::size_t produced_ = 0;
};

}  // namespace codec
