// Gzip compressors kept for reuse: a deflate state costs a few hundred
// kilobytes to set up, far more than a small answer.
#pragma once

#include <zlib.h>

#include <memory>
#include <mutex>
#include <vector>

namespace http {

class Compressor {
 public:
  explicit Compressor(int level);
  ~Compressor();
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  bool Ok() const { return ok_; }
  z_stream& Stream() { return z_; }
  // Ready for a new gzip stream.
  void Reset() { deflateReset(&z_); }

 private:
  z_stream z_{};
  bool ok_ = false;
};

class CompressorPool {
 public:
  explicit CompressorPool(int level) : level_(level) {}
  // A compressor ready for a new stream; nullptr when zlib cannot make one.
  std::unique_ptr<Compressor> Get();
  void Put(std::unique_ptr<Compressor> c);

 private:
  int level_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Compressor>> free_;
};

}  // namespace http
