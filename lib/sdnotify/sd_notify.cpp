/*
 * Sends state datagrams to the service manager's Unix socket and works out the watchdog interval
 * from the environment. A Notifier checks its address once, at construction, and keeps it only if
 * it is usable. Send relies on that check and opens a socket per call, so no descriptor outlives
 * it.
 */
#include "lib/sdnotify/sd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace sdnotify {

namespace {

bool Digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

Notifier::Notifier(std::string address) {
  // sun_path holds 108 bytes; an abstract name has its leading NUL there too.
  if (address.size() < 2 || address.size() >= sizeof(sockaddr_un::sun_path)) return;
  if (address[0] != '/' && address[0] != '@') return;
  address_ = std::move(address);
}

Notifier Notifier::FromEnvironment() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return Notifier(socket == nullptr ? std::string() : std::string(socket));
}

base::Error Notifier::Send(std::string_view state) const {
  if (!Enabled()) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The constructor keeps only names shorter than sun_path, so the copy fits and a path still ends
  // in a zero from addr{}.
  std::memcpy(addr.sun_path, address_.data(), address_.size());
  // An abstract name starts with a NUL byte and is exactly as long as given.
  if (address_[0] == '@') addr.sun_path[0] = '\0';
  // Only the name's own bytes count: "@abc" adds 4 to the offset, since trailing zeros would
  // become part of an abstract name.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());

  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error(std::string("notify: socket: ") + std::strerror(errno));
  ssize_t sent;
  do {
    sent = ::sendto(fd, state.data(), state.size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
                    length);
  } while (sent < 0 && errno == EINTR);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (sent < 0) return base::Error("notify " + address_ + ": " + std::strerror(err));
  return {};
}

std::chrono::microseconds WatchdogInterval() {
  const char* usec = std::getenv("WATCHDOG_USEC");
  // Eighteen digits stay below 2^63, so strtoll cannot overflow; other text gives zero.
  if (usec == nullptr || !Digits(usec) || std::strlen(usec) > 18) return {};
  if (const char* pid = std::getenv("WATCHDOG_PID"); pid != nullptr && *pid != '\0') {
    if (!Digits(pid) || std::strtoll(pid, nullptr, 10) != static_cast<long long>(::getpid())) return {};
  }
  return std::chrono::microseconds(std::strtoll(usec, nullptr, 10));
}

std::string StatusLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

}  // namespace sdnotify
