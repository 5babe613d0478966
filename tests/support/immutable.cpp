/*
 * Changes a single inode flag by reading the current flags, setting or clearing that bit and
 * writing the whole set back, so the other flags survive.
 */
#include "tests/support/immutable.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include "lib/base/fd.h"

namespace testing_support {

bool SetImmutable(const std::string& path, bool on) {
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Ok()) return false;
  int flags = 0;
  if (::ioctl(fd.Get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  return ::ioctl(fd.Get(), FS_IOC_SETFLAGS, &flags) == 0;
}

}  // namespace testing_support
