// The immutable flag of a file or directory: the way to make a path
// unwritable for a test that runs as root.
#pragma once

#include <string>

namespace testing_support {

// Sets or clears the flag; false where the file system or the process's
// privileges do not allow it.
bool SetImmutable(const std::string& path, bool on);

}  // namespace testing_support
