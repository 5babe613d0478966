/*
 * Looks files up by path and hands out shared descriptors, reusing a held one while a fresh stat
 * still matches its identity. The mutex covers only the list, so stat, open and fstat run unlocked
 * and a slow disk does not hold up other threads. Idle entries are dropped only during a call to
 * Open.
 */
#include "lib/http/files/open_file_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace http {

std::shared_ptr<OpenFile> OpenFileCache::Open(const std::string& path) {
  struct stat st{};
  const bool regular = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> guard(mu_);
    while (!entries_.empty() && now - entries_.back().used > idle_) entries_.pop_back();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->path != path) continue;
      if (regular && it->file->Identity() == IdentityFromStat(st)) {
        it->used = now;
        entries_.splice(entries_.begin(), entries_, it);
        return entries_.front().file;
      }
      entries_.erase(it);  // the path names another file now, or none
      break;
    }
  }
  if (!regular) return nullptr;
  // Non-blocking: the path may have become a pipe since the stat.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Ok()) return nullptr;
  struct stat fst{};
  // The path may have been replaced since the stat, so type and identity come from the descriptor
  // itself.
  if (::fstat(fd.Get(), &fst) != 0 || !S_ISREG(fst.st_mode)) return nullptr;
  auto file = std::make_shared<OpenFile>(std::move(fd), IdentityFromStat(fst));
  // Without this return, a capacity of 0 would still store one entry.
  if (capacity_ == 0) return file;
  std::lock_guard<std::mutex> guard(mu_);
  while (!entries_.empty() && entries_.size() >= capacity_) entries_.pop_back();
  // Another thread may have added this path while the lock was free; one entry per path is kept.
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->path == path) {
      entries_.erase(it);
      break;
    }
  }
  entries_.push_front(Entry{path, file, now});
  return file;
}

std::size_t OpenFileCache::Count() const {
  std::lock_guard<std::mutex> guard(mu_);
  return entries_.size();
}

}  // namespace http
