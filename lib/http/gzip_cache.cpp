// 64-bit sizes and inode numbers on 32-bit targets as well.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif
#include "lib/http/gzip_cache.h"

#include <sys/stat.h>

namespace http {

std::optional<FileIdentity> IdentityOf(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto ns = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  return FileIdentity{st.st_dev, st.st_ino, static_cast<int64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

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
