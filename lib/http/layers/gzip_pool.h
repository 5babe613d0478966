// Gzip compressors kept for reuse: a deflate state costs a few hundred
// kilobytes to set up, far more than a small answer. Only a few wait idle:
// each holds about 270 KiB, and a burst of compressing answers should not
// leave all of its compressors behind.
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
  static constexpr std::size_t kMaxIdle = 2;

  explicit CompressorPool(int level) : level_(level) {}
  int Level() const { return level_; }
  // A compressor ready for a new stream; nullptr when zlib cannot make one.
  std::unique_ptr<Compressor> Get();
  // Takes a used compressor back; one beyond the idle few is freed.
  void Put(std::unique_ptr<Compressor> c);
  std::size_t Idle();

 private:
  int level_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Compressor>> free_;
};

}  // namespace http
