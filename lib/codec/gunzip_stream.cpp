#include "lib/codec/gunzip_stream.h"

#include <cstring>

namespace codec {

GunzipStream::GunzipStream(std::size_t max_output) : max_output_(max_output) {
  // Window bits 15 + 16: the gzip wrapper only, no zlib or raw streams.
  ok_ = inflateInit2(&z_, 15 + 16) == Z_OK;
  if (ok_) inflateGetHeader(&z_, &header_);
}

GunzipStream::~GunzipStream() {
  if (ok_) inflateEnd(&z_);
}

base::Error GunzipStream::Fail(std::string text) {
  error_ = base::Error(std::move(text));
  return error_;
}

base::Error GunzipStream::Feed(std::string_view in, std::string& out) {
  if (error_) return error_;
  if (!ok_) return Fail("gzip: out of memory");
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z_.avail_in = static_cast<uInt>(in.size());
  char buf[16384];
  bool output_full = false;  // inflate may hold more output than it could give
  while (z_.avail_in > 0 || output_full) {
    if (z_.avail_in > 0) in_member_ = true;
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    z_.avail_out = sizeof buf;
    const int rc = inflate(&z_, Z_NO_FLUSH);
    const std::size_t n = sizeof buf - z_.avail_out;
    output_full = z_.avail_out == 0;
    if (n > max_output_ - produced_) {
      too_large_ = true;
      return Fail("gzip: inflated data larger than " + std::to_string(max_output_) + " bytes");
    }
    produced_ += n;
    out.append(buf, n);
    if (rc == Z_STREAM_END) {
      // Another member may follow; its header is checked like the first.
      in_member_ = false;
      output_full = false;
      inflateReset(&z_);
      std::memset(&header_, 0, sizeof header_);
      inflateGetHeader(&z_, &header_);
      continue;
    }
    if (rc == Z_DATA_ERROR) {
      // done is 1 once a whole header was read (-1: not a gzip header).
      if (header_.done != 1) return Fail("gzip: invalid header");
      const char* msg = z_.msg != nullptr ? z_.msg : "";
      if (std::strcmp(msg, "incorrect data check") == 0 || std::strcmp(msg, "incorrect length check") == 0) {
        return Fail("gzip: invalid checksum");
      }
      return Fail("gzip: corrupt compressed data");
    }
    if (rc == Z_MEM_ERROR) return Fail("gzip: out of memory");
    if (rc == Z_BUF_ERROR) break;  // no progress possible until more input comes
    if (rc != Z_OK) return Fail("gzip: corrupt compressed data");
  }
  return base::Error();
}

base::Error GunzipStream::Finish() {
  if (error_) return error_;
  if (in_member_) return Fail("unexpected EOF");
  return base::Error();
}

}  // namespace codec
