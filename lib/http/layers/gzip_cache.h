// Compressed copies of whole files, so that a file asked for again with gzip
// is sent from the copy instead of being compressed again. A copy is found by
// the file's identity: a file rewritten or replaced gets a fresh copy, and
// the old copy ages out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/http/server/context.h"
#include "lib/http/server/file_identity.h"

namespace http {

// One compressed copy. A copy too big to go out with the headers in one
// write lives in an anonymous memory file, so that it leaves the way a file
// does, handed to the kernel in one piece: the file holds the stream once as
// the last chunk of a chunked body ("size\r\n" stream "\r\n0\r\n\r\n"), and
// the stream alone is the part inside. A small copy stays in memory.
class GzipCopy {
 public:
  // Copies up to this many bytes stay in memory.
  static constexpr std::size_t kInMemory = 4096;

  explicit GzipCopy(std::string gzip);
  ~GzipCopy();
  GzipCopy(const GzipCopy&) = delete;
  GzipCopy& operator=(const GzipCopy&) = delete;

  std::size_t Size() const { return size_; }
  // The memory file, or -1 when the copy is in memory.
  int Fd() const { return fd_; }
  // The stream when the copy is in memory; empty otherwise.
  std::string_view Memory() const { return memory_; }
  // Where the stream, and the stream framed as a chunked body's end, lie in
  // the memory file.
  FileRegion Body() const { return {prefix_, static_cast<int64_t>(size_)}; }
  FileRegion Chunked() const { return {0, framed_}; }
  // The stream, wherever it lives.
  std::string Bytes() const;

 private:
  std::string memory_;
  int fd_ = -1;
  std::size_t size_ = 0;
  int64_t prefix_ = 0;
  int64_t framed_ = 0;
};

inline bool operator==(const GzipCopy& copy, std::string_view bytes) { return copy.Bytes() == bytes; }

class GzipCache {
 public:
  // Holds at most `capacity` compressed bytes, of files up to `max_file`
  // bytes each before compression. A capacity of 0 keeps nothing.
  GzipCache(std::size_t capacity, int64_t max_file) : capacity_(capacity), max_file_(max_file) {}

  // Whether a file of this size is worth keeping.
  bool Admits(int64_t size) const { return capacity_ > 0 && size >= 0 && size <= max_file_; }
  std::shared_ptr<const GzipCopy> Find(const FileIdentity& id);
  // Keeps `gzip` for the file, dropping the least recently used copies to
  // make room; a copy larger than the whole capacity is not kept.
  void Insert(const FileIdentity& id, std::string gzip);
  std::size_t Bytes() const;
  std::size_t Count() const;

 private:
  struct Entry {
    FileIdentity id;
    std::shared_ptr<const GzipCopy> gzip;
  };

  // Lookups walk the list: a page's few files, not a whole site.
  static constexpr std::size_t kMaxEntries = 64;

  const std::size_t capacity_;
  const int64_t max_file_;
  mutable std::mutex mu_;
  std::list<Entry> entries_;  // most recently used first
  std::size_t bytes_ = 0;
};

}  // namespace http
