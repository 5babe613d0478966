// A gzip stream decoded by zlib's own inflate, for tests that check what a
// server sent; fails the test when the stream is not complete.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace testing_support {

inline std::string Gunzip(const std::string& in) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END) << "incomplete gzip stream of " << in.size() << " bytes";
  inflateEnd(&z);
  return out;
}

}  // namespace testing_support
