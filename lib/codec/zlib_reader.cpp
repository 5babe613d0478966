#include "lib/codec/zlib_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>

namespace codec {
namespace {

constexpr uint32_t kEmptyDictionaryId = 1;  // Adler-32 of no bytes

uint32_t BigEndian32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

base::Error UnexpectedEOF() { return base::Error("unexpected EOF"); }

// Owns the inflate state so every way out of InflateZlib releases it.
class RawInflater {
 public:
  RawInflater() { ok_ = inflateInit2(&zs_, -MAX_WBITS) == Z_OK; }
  ~RawInflater() {
    if (ok_) inflateEnd(&zs_);
  }
  RawInflater(const RawInflater&) = delete;
  RawInflater& operator=(const RawInflater&) = delete;
  bool Ok() const { return ok_; }
  z_stream& Stream() { return zs_; }

 private:
  z_stream zs_{};
  bool ok_ = false;
};

}  // namespace

base::Result<std::string> InflateZlib(std::string_view stream, size_t max_size) {
  const auto* data = reinterpret_cast<const unsigned char*>(stream.data());
  const size_t size = stream.size();

  if (size < 2) return UnexpectedEOF();
  const unsigned cmf = data[0];
  const unsigned flg = data[1];
  if ((cmf & 0x0F) != Z_DEFLATED || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0) {
    return base::Error("zlib: invalid header");
  }
  size_t pos = 2;
  if (flg & 0x20) {
    if (size < 6) return UnexpectedEOF();
    // We hold no dictionary, which is the same as the empty one.
    if (BigEndian32(data + 2) != kEmptyDictionaryId) return base::Error("zlib: invalid dictionary");
    pos = 6;
  }
  const size_t deflate_start = pos;

  RawInflater inflater;
  if (!inflater.Ok()) return base::Error("zlib: cannot start inflating");
  z_stream& zs = inflater.Stream();

  // The output may reach max_size + 1 bytes: one byte over the bound is how
  // we learn that the bound was passed.
  const size_t cap = max_size + 1;
  std::string out;
  const size_t guess = size < cap / 4 ? std::max<size_t>(4096, size * 4) : cap;  // no overflow on 32 bits
  out.resize(std::min(cap, guess));
  size_t produced = 0;

  // The input goes in one byte at a time: when zlib reports corrupt data,
  // the bytes handed over so far are exactly the bytes it had to read to see
  // the fault. Bulk feeding would overstate the offset. Proofs are small.
  while (true) {
    if (zs.avail_in == 0) {
      if (pos == size) return UnexpectedEOF();  // no final block yet
      zs.next_in = const_cast<unsigned char*>(data + pos);
      zs.avail_in = 1;
      ++pos;
    }
    if (produced == out.size()) out.resize(std::min(cap, out.size() * 2));
    zs.next_out = reinterpret_cast<unsigned char*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(out.size() - produced);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    produced = out.size() - zs.avail_out;
    if (produced > max_size) {
      return base::Error("zlib: inflated data larger than " + std::to_string(max_size) + " bytes");
    }
    if (rc == Z_STREAM_END) break;
    if (rc == Z_DATA_ERROR) {
      return base::Error("flate: corrupt input before offset " + std::to_string(pos - deflate_start));
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return base::Error(std::string("zlib: ") + (zs.msg != nullptr ? zs.msg : "inflate failed"));
    }
  }

  // The trailer follows the last DEFLATE byte; anything behind it is ignored.
  const size_t trailer = pos - zs.avail_in;
  if (size - trailer < 4) return UnexpectedEOF();
  out.resize(produced);
  const uLong sum = adler32(adler32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(out.data()),
                            static_cast<uInt>(out.size()));
  if (BigEndian32(data + trailer) != static_cast<uint32_t>(sum)) return base::Error("zlib: invalid checksum");
  return out;
}

}  // namespace codec
