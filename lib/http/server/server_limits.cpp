/*
 * Lowers the configured connection maximum to what the descriptor limit leaves room for.
 */
#include "lib/http/server/server_limits.h"

#include <algorithm>

namespace http {

std::size_t ConnectionCap(const ServerLimits& limits, std::size_t open_files) {
  std::size_t cap = limits.max_connections;
  if (open_files != 0) {
    // Unsigned subtraction would wrap: with 64 reserved, 1024 leaves 960 and 50 leaves 0.
    const std::size_t room = open_files > limits.reserved_descriptors ? open_files - limits.reserved_descriptors : 0;
    cap = std::min(cap, room);
  }
  return std::max<std::size_t>(cap, 1);
}

}  // namespace http
