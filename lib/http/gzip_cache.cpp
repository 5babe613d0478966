#include "lib/http/gzip_cache.h"

namespace http {

std::shared_ptr<const std::string> GzipCache::Find(const FileIdentity& id) {
  std::lock_guard<std::mutex> guard(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->id == id) {
      entries_.splice(entries_.begin(), entries_, it);
      return entries_.front().gzip;
    }
  }
  return nullptr;
}

void GzipCache::Insert(const FileIdentity& id, std::string gzip) {
  if (gzip.size() > capacity_) return;
  auto copy = std::make_shared<const std::string>(std::move(gzip));
  std::lock_guard<std::mutex> guard(mu_);
  // Another request may have compressed the same file meanwhile, and copies
  // of an older version of it are of no more use: both go.
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->id == id || (it->id.device == id.device && it->id.inode == id.inode)) {
      bytes_ -= it->gzip->size();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  while (!entries_.empty() && (bytes_ + copy->size() > capacity_ || entries_.size() >= kMaxEntries)) {
    bytes_ -= entries_.back().gzip->size();
    entries_.pop_back();
  }
  bytes_ += copy->size();
  entries_.push_front(Entry{id, std::move(copy)});
}

std::size_t GzipCache::Bytes() const {
  std::lock_guard<std::mutex> guard(mu_);
  return bytes_;
}

std::size_t GzipCache::Count() const {
  std::lock_guard<std::mutex> guard(mu_);
  return entries_.size();
}

}  // namespace http
