#include "lib/log/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "lib/base/fd.h"
#include "lib/base/local_time.h"

namespace logging {
namespace {

std::mutex write_lock;
std::atomic<int> output_fd{STDERR_FILENO};

std::string VFormat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::vector<char> buf(static_cast<size_t>(n) + 1);
  std::vsnprintf(buf.data(), buf.size(), format, args);
  return std::string(buf.data(), static_cast<size_t>(n));
}

// One write(2) per line, under the lock so that lines never mix.
void WriteLine(const std::string& line) {
  std::lock_guard<std::mutex> guard(write_lock);
  const int fd = output_fd.load();
  base::WriteAll(fd, line);
}

[[noreturn]] void Exit() {
  // Anything the program left in stdio buffers goes out before the end;
  // nothing else runs (no destructor, no atexit handler).
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

std::string FormatLine(std::string_view message, std::time_t when) {
  std::string line = base::LocalTimeStamp(when);
  line.push_back(' ');
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

std::string FormatLine(std::string_view message) { return FormatLine(message, std::time(nullptr)); }

void Print(std::string_view message) { WriteLine(FormatLine(message)); }

void PrintEscaped(std::string_view prefix, std::string_view text) {
  std::string line = base::LocalTimeStamp(std::time(nullptr));
  line.reserve(line.size() + 1 + prefix.size() + text.size() + 1);
  line.push_back(' ');
  line.append(prefix);
  AppendEscaped(line, text);
  // As Print: a newline unless the message already ends with one, which an
  // escaped text never does.
  if (line.back() != '\n') line.push_back('\n');
  WriteLine(line);
}

void Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string message = VFormat(format, args);
  va_end(args);
  Print(message);
}

void Fatal(std::string_view message) {
  Print(message);
  Exit();
}

void Fatalf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string message = VFormat(format, args);
  va_end(args);
  Fatal(message);
}

void SetOutputFd(int fd) { output_fd.store(fd); }

}  // namespace logging
