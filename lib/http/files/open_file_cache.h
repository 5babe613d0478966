// Open descriptors of the files served most recently, so that a file asked
// for again costs one stat of its path instead of an open, a stat and a
// close. An entry is used only while the path still names the very file it
// holds (same identity); otherwise the file is opened afresh.
#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "lib/base/fd.h"
#include "lib/http/server/file_identity.h"

namespace http {

// An open regular file; the descriptor closes when the last user lets go, so
// an answer still sending from it is never cut off by the cache.
class OpenFile {
 public:
  OpenFile(base::UniqueFd fd, FileIdentity id) : fd_(std::move(fd)), id_(id) {}
  int Fd() const { return fd_.Get(); }
  const FileIdentity& Identity() const { return id_; }

 private:
  base::UniqueFd fd_;
  FileIdentity id_;
};

class OpenFileCache {
 public:
  // Keeps up to `capacity` descriptors; one unused for `idle` is closed (a
  // deleted file's space is not held for long).
  explicit OpenFileCache(std::size_t capacity = 16, std::chrono::seconds idle = std::chrono::seconds(60))
      : capacity_(capacity), idle_(idle) {}

  // The regular file at `path`, opened read-only and non-blocking; nullptr
  // when there is none (missing, unreadable, a directory, a device, a pipe).
  std::shared_ptr<OpenFile> Open(const std::string& path);
  std::size_t Count() const;

 private:
  struct Entry {
    std::string path;
    std::shared_ptr<OpenFile> file;
    std::chrono::steady_clock::time_point used;
  };

  const std::size_t capacity_;
  const std::chrono::seconds idle_;
  mutable std::mutex mu_;
  std::list<Entry> entries_;  // most recently used first
};

}  // namespace http
