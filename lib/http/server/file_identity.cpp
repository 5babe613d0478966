/*
 * Builds comparable file identities from stat data, folding each timestamp into one nanosecond
 * count.
 */
#include "lib/http/server/file_identity.h"

#include <sys/stat.h>

namespace http {

FileIdentity IdentityFromStat(const struct stat& st) {
  auto ns = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  return FileIdentity{st.st_dev, st.st_ino, static_cast<int64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

std::optional<FileIdentity> IdentityOf(int fd) {
  struct stat st{};
  // Asking by descriptor describes the file already open, even if its path was since replaced.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return IdentityFromStat(st);
}

}  // namespace http
