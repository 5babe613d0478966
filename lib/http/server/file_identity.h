// What names a file's content for the caches of the file service: device,
// inode, size, and the modification and change times to the nanosecond. A
// file rewritten, replaced or changed in its rights gets a new identity.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

struct stat;

namespace http {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
  // The modification time in whole seconds, rounded down (also before 1970).
  int64_t MtimeSeconds() const {
    const int64_t billion = 1000000000;
    return mtime_ns / billion - (mtime_ns % billion < 0 ? 1 : 0);
  }
};

FileIdentity IdentityFromStat(const struct stat& st);
// The identity of an open regular file; nothing for anything else.
std::optional<FileIdentity> IdentityOf(int fd);

}  // namespace http
