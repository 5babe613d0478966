/*
 * Collects figures about the running process from system calls and files under /proc and hands
 * them to a TextWriter, one family with a single sample per figure. The helpers return nullopt
 * when a source cannot be opened or parsed, and WriteProcessMetrics then skips the header together
 * with the sample, so neither appears alone. Nothing is kept between calls: each scrape reads its
 * sources again.
 */
#include "lib/metrics/process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace metrics {

namespace {

// Reads in chunks until fread gives 0, because files under /proc report no useful size in advance.
// The "e" in the mode sets close-on-exec, which keeps the descriptor out of a program started
// meanwhile. A read error ends the loop just as end of file does, so callers must check that their
// parse succeeded.
std::optional<std::string> ReadSmallFile(const char* path) {
  std::FILE* f = std::fopen(path, "re");
  if (f == nullptr) return std::nullopt;
  std::string out;
  char buf[1024];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

double Seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

std::optional<double> OpenFds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return std::nullopt;
  double n = 0;
  while (const dirent* e = ::readdir(d)) {
    // Passes over "." and "..". With descriptors 0, 1 and 2 open, the listing also shows the one
    // opendir holds, so n reaches 4 and the result is 3.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the directory's own descriptor
}

// Field 22 of /proc/self/stat: clock ticks from boot to the process's start.
// The command name (field 2) may hold blanks and parentheses, so fields are
// counted from the last ')'.
std::optional<double> StartTicks() {
  auto stat = ReadSmallFile("/proc/self/stat");
  if (!stat) return std::nullopt;
  auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Conversions with "*" are read and dropped without counting in sscanf's result, so success is
  // 1, for the lone %llu.
  unsigned long long ticks = 0;
  // After ") ": state (3), then fields 4..21, then starttime (22).
  if (std::sscanf(stat->c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                  &ticks) != 1) {
    return std::nullopt;
  }
  return static_cast<double>(ticks);
}

// Boot time plus the offset from boot: 250 ticks at 100 per second are 2.5 s, and with a btime of
// 1000 the result is 1002.5.
std::optional<double> StartTime() {
  auto ticks = StartTicks();
  long hz = ::sysconf(_SC_CLK_TCK);
  if (!ticks || hz <= 0) return std::nullopt;
  const double since_boot = *ticks / static_cast<double>(hz);
  // The boot time from /proc/stat; a sandbox that shows only the process's
  // own files hides it, and then the clocks give it.
  if (auto stat = ReadSmallFile("/proc/stat")) {
    // The leading newline ties the match to the start of a line.
    auto at = stat->find("\nbtime ");
    unsigned long long btime = 0;
    if (at != std::string::npos && std::sscanf(stat->c_str() + at, "\nbtime %llu", &btime) == 1) {
      return static_cast<double>(btime) + since_boot;
    }
  }
  // CLOCK_BOOTTIME keeps running through suspend, so wall time minus it still gives the moment of
  // boot.
  timespec now{}, boot{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return std::nullopt;
  const double wall = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  const double up = static_cast<double>(boot.tv_sec) + static_cast<double>(boot.tv_nsec) / 1e9;
  // Whole seconds, as btime would give: the clocks' difference wobbles.
  return static_cast<double>(static_cast<long long>(wall - up)) + since_boot;
}

}  // namespace

void WriteProcessMetrics(TextWriter& w) {
  rusage ru{};
  if (::getrusage(RUSAGE_SELF, &ru) == 0) {
    w.Family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", "counter");
    w.Sample("process_cpu_seconds_total", {}, Seconds(ru.ru_utime) + Seconds(ru.ru_stime));
  }
  if (auto fds = OpenFds()) {
    w.Family("process_open_fds", "Number of open file descriptors.", "gauge");
    w.Sample("process_open_fds", {}, *fds);
  }
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    w.Family("process_max_fds", "Maximum number of open file descriptors.", "gauge");
    // RLIM_INFINITY is a marker, not a count; as a double infinity it is written as "+Inf".
    w.Sample("process_max_fds", {}, rl.rlim_cur == RLIM_INFINITY ? std::numeric_limits<double>::infinity() : static_cast<double>(rl.rlim_cur));
  }
  if (auto statm = ReadSmallFile("/proc/self/statm")) {
    unsigned long long size = 0, resident = 0;
    // statm counts in pages: 5 resident pages of 4096 bytes give 20480.
    const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
    if (std::sscanf(statm->c_str(), "%llu %llu", &size, &resident) == 2) {
      w.Family("process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge");
      w.Sample("process_virtual_memory_bytes", {}, static_cast<double>(size) * page);
      w.Family("process_resident_memory_bytes", "Resident memory size in bytes.", "gauge");
      w.Sample("process_resident_memory_bytes", {}, static_cast<double>(resident) * page);
    }
  }
  if (auto start = StartTime()) {
    w.Family("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", "gauge");
    w.Sample("process_start_time_seconds", {}, *start);
  }
}

}  // namespace metrics
