// Writing to a file descriptor.
#pragma once

#include <string_view>

namespace base {

// Writes all of `data` with as few write(2) calls as the kernel allows (one,
// unless it takes a part, e.g. of a full pipe, or a signal interrupts it).
// Errors are dropped: the callers are output streams with nowhere to report.
void WriteAll(int fd, std::string_view data);

}  // namespace base
