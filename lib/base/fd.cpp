/*
 * Closes descriptors for their owner and writes whole buffers, resuming after partial writes and
 * interrupting signals.
 */
#include "lib/base/fd.h"

#include <unistd.h>

#include <cerrno>

namespace base {

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int WriteAll(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // If 5 of 12 bytes were taken, the next turn offers the other 7.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace base
