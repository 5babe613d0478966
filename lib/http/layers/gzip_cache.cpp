/*
 * Stores finished gzip streams and hands them out as shared pointers, so a copy evicted while a
 * response is still sending it lives until that response lets go. A copy picks its storage once,
 * in its constructor, and does not change afterwards. The cache guards its list order and byte
 * total with one mutex, and Insert builds the copy before taking it, so writing a memory file does
 * not hold up lookups.
 */
#include "lib/http/layers/gzip_cache.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace http {

namespace {

// Writes all of `data` at `offset`; false on any failure.
bool WriteAll(int fd, std::string_view data, int64_t offset) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return true;
}

}  // namespace

GzipCopy::GzipCopy(std::string gzip) : size_(gzip.size()) {
  if (gzip.size() > kInMemory) {
    // The chunk's size line is the writer's: lower-case hexadecimal.
    char head[24];
    // The two bytes held back leave room for CR LF. A 5000-byte stream gives "1388", so the prefix
    // is 6 bytes and the whole frame 6 + 5000 + 7 = 5013.
    auto r = std::to_chars(head, head + sizeof head - 2, gzip.size(), 16);
    *r.ptr++ = '\r';
    *r.ptr++ = '\n';
    const std::string_view prefix(head, static_cast<std::size_t>(r.ptr - head));
    static constexpr std::string_view kEnd = "\r\n0\r\n\r\n";
    const int fd = ::memfd_create("gzip-copy", MFD_CLOEXEC);
    const int64_t framed = static_cast<int64_t>(prefix.size() + gzip.size() + kEnd.size());
    if (fd >= 0 && WriteAll(fd, prefix, 0) && WriteAll(fd, gzip, static_cast<int64_t>(prefix.size())) &&
        WriteAll(fd, kEnd, framed - static_cast<int64_t>(kEnd.size()))) {
      fd_ = fd;
      prefix_ = static_cast<int64_t>(prefix.size());
      framed_ = framed;
      return;
    }
    // No memory file (an old kernel, no memory left): the copy stays here.
    if (fd >= 0) ::close(fd);
  }
  // fd_ is still -1 here, which is how Bytes tells the two kinds of storage apart.
  memory_ = std::move(gzip);
}

GzipCopy::~GzipCopy() {
  if (fd_ >= 0) ::close(fd_);
}

std::string GzipCopy::Bytes() const {
  if (fd_ < 0) return memory_;
  std::string out(size_, '\0');
  std::size_t done = 0;
  while (done < size_) {
    const ssize_t n = ::pread(fd_, out.data() + done, size_ - done, prefix_ + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // A read that ends early gives a shorter string, not one padded with zero bytes.
  out.resize(done);
  return out;
}

std::shared_ptr<const GzipCopy> GzipCache::Find(const FileIdentity& id) {
  std::lock_guard<std::mutex> guard(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->id == id) {
      // splice relinks the node without copying it or invalidating the iterator.
      entries_.splice(entries_.begin(), entries_, it);
      return entries_.front().gzip;
    }
  }
  return nullptr;
}

void GzipCache::Insert(const FileIdentity& id, std::string gzip) {
  if (gzip.size() > capacity_) return;
  auto copy = std::make_shared<const GzipCopy>(std::move(gzip));
  std::lock_guard<std::mutex> guard(mu_);
  // Another request may have compressed the same file meanwhile, and copies
  // of an older version of it are of no more use: both go.
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->id == id || (it->id.device == id.device && it->id.inode == id.inode)) {
      bytes_ -= it->gzip->Size();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  // With a capacity of 100, 80 bytes held and a copy of 30, entries go from the back until at most
  // 70 bytes remain. The size check at the top ensures that an emptied cache has room.
  while (!entries_.empty() && (bytes_ + copy->Size() > capacity_ || entries_.size() >= kMaxEntries)) {
    bytes_ -= entries_.back().gzip->Size();
    entries_.pop_back();
  }
  // The size is read before the move below leaves `copy` null.
  bytes_ += copy->Size();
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
