#include "lib/http/layers/gzip_pool.h"

namespace http {

Compressor::Compressor(int level) {
  // Window bits 15 + 16 asks zlib for the gzip wrapper.
  ok_ = deflateInit2(&z_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

Compressor::~Compressor() {
  if (ok_) deflateEnd(&z_);
}

std::unique_ptr<Compressor> CompressorPool::Get() {
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (!free_.empty()) {
      auto c = std::move(free_.back());
      free_.pop_back();
      return c;
    }
  }
  auto c = std::make_unique<Compressor>(level_);
  if (!c->Ok()) return nullptr;
  return c;
}

void CompressorPool::Put(std::unique_ptr<Compressor> c) {
  if (!c) return;
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (free_.size() >= kMaxIdle) return;  // freed outside the lock
  }
  // Resetting clears the deflate tables: worth doing only for a compressor
  // that is kept.
  c->Reset();
  std::lock_guard<std::mutex> guard(mu_);
  if (free_.size() < kMaxIdle) free_.push_back(std::move(c));
}

std::size_t CompressorPool::Idle() {
  std::lock_guard<std::mutex> guard(mu_);
  return free_.size();
}

}  // namespace http
