// Compressed copies of whole files, so that a file asked for again with gzip
// is sent from memory instead of being compressed again. A copy is found by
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

#include "lib/http/file_identity.h"

namespace http {


class GzipCache {
 public:
  // Holds at most `capacity` compressed bytes, of files up to `max_file`
  // bytes each before compression. A capacity of 0 keeps nothing.
  GzipCache(std::size_t capacity, int64_t max_file) : capacity_(capacity), max_file_(max_file) {}

  // Whether a file of this size is worth keeping.
  bool Admits(int64_t size) const { return capacity_ > 0 && size >= 0 && size <= max_file_; }
  std::shared_ptr<const std::string> Find(const FileIdentity& id);
  // Keeps `gzip` for the file, dropping the least recently used copies to
  // make room; a copy larger than the whole capacity is not kept.
  void Insert(const FileIdentity& id, std::string gzip);
  std::size_t Bytes() const;
  std::size_t Count() const;

 private:
  struct Entry {
    FileIdentity id;
    std::shared_ptr<const std::string> gzip;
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
