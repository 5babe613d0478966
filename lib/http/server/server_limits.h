// The bounds the server keeps against clients that send too much, too slowly
// or too often. Every field has a default that suits a small device.
#pragma once

#include <chrono>
#include <cstddef>

namespace http {

struct ServerLimits {
  // The request line and headers together; a longer head gets 431 and the close.
  std::size_t max_head_bytes = 64 * 1024;
  // From the first byte of a request (or the connection's opening, for its
  // first request) until its head is complete.
  std::chrono::milliseconds head_timeout = std::chrono::seconds(10);
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // A request's body, whole, from when the server starts reading it (right
  // after the head, for the handlers that want it; a client that asked to
  // be told to go on is told then).
  std::chrono::milliseconds body_timeout = std::chrono::seconds(10);
  // An answer whose client takes none of it for this long is ended. While
  // the client takes bytes, however slowly, the answer goes on; the kernel
  // tells of the client's reads in steps of its receive window.
  std::chrono::milliseconds write_stall_timeout = std::chrono::seconds(60);
  // Connections open at once. The server also keeps this many descriptors
  // below the process's limit of open files, for the files it serves and
  // whatever else the program opens.
  std::size_t max_connections = 512;
  std::size_t reserved_descriptors = 64;
};

// The connection cap in effect under a limit of `open_files` descriptors
// (0 for no limit): never below 1.
std::size_t ConnectionCap(const ServerLimits& limits, std::size_t open_files);

}  // namespace http
