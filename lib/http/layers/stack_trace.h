// The call stack of the current thread as text, for the recovery layer's
// entry: one "file:line (0xaddress)" line per frame, followed by
// "\tfunction: source line" when the source file can be read.
#pragma once

#include <cstddef>
#include <string>

namespace http {

// Leaves out the `skip` innermost frames (besides this function's own) and
// shows at most `max_frames`. File names and lines come from the debug
// information through addr2line when the system has it; without it each
// frame shows the module it lies in.
std::string StackText(std::size_t skip, std::size_t max_frames = 32);

}  // namespace http
