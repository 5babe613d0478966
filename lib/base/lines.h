// Reading a text file line by line with the C library alone: the program
// has no other use for the standard streams, whose locale machinery would
// cost a static program half a megabyte.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace base {

// Calls `line` with each line of the file at `path`, without its line feed,
// until it returns false or the file ends. False when the file cannot be
// opened or a read fails.
bool ForEachLine(const std::string& path, const std::function<bool(std::string_view)>& line);

}  // namespace base
