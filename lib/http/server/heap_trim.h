// Memory back to the system after a burst of connections. The allocator
// keeps what a thousand connections freed as holes in its heap, which count
// as the process's own memory for good; once the number of open connections
// has dropped well below its peak and stayed there a while, the heap is
// trimmed, which hands the whole free pages back.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>

namespace http {

// Counted per I/O context: a connection served by `executor` begins or ends.
void ConnectionOpened(const boost::asio::any_io_executor& executor);
void ConnectionClosed(const boost::asio::any_io_executor& executor);

// How long the count must have stayed low, and by how many connections it
// must have dropped from its peak, before the heap is trimmed. A new burst
// meanwhile (the count rising again by as much) puts the trim off to its end.
inline constexpr std::chrono::milliseconds kTrimQuiet{1500};
inline constexpr int kTrimDrop = 16;

// Hands the heap's free pages back to the system now.
void TrimHeap();

}  // namespace http
