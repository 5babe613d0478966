// File descriptors: an owner that closes, and writing whole buffers.
#pragma once

#include <string_view>

namespace base {

// Owns a file descriptor and closes it on every way out, exceptions
// included. -1 holds nothing.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }

  int Get() const { return fd_; }
  bool Ok() const { return fd_ >= 0; }
  // Closes what it holds and takes `fd`.
  void Reset(int fd = -1);
  // Gives the descriptor up without closing it.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Writes all of `data` with as few write(2) calls as the kernel allows (one,
// unless it takes a part, e.g. of a full pipe, or a signal interrupts it).
// Returns 0, or the errno of the write that failed. Output streams with
// nowhere to report a failure may drop it; files being written must not.
int WriteAll(int fd, std::string_view data);

}  // namespace base
