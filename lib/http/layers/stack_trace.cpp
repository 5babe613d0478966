/*
 * Turns the calling thread's stack into text in three passes. StackText first records each frame's
 * address and asks the dynamic loader for its module, offset and exported name. It then groups the
 * frames by module, and Resolve runs one addr2line per group to overwrite those frames with better
 * names, files and lines. Last, it prints the frames in stack order, reading the source line from
 * disk where a file is known. A step that fails only leaves its fields empty or as they were, so
 * some text still comes out for the remaining frames.
 */
#include "lib/http/layers/stack_trace.h"

#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/stacktrace/stacktrace.hpp>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "lib/base/lines.h"
#include "lib/base/strings.h"

extern char** environ;

namespace http {

namespace {

// addr2line is looked for at its usual place only, never through PATH: a
// failure entry must not run whatever a changed PATH points at.
constexpr const char* kAddr2Line = "/usr/bin/addr2line";

struct Frame {
  uintptr_t address = 0;
  std::string module;
  // Measured from the module's load base and taken one byte before the return address.
  uintptr_t offset = 0;  // inside the module, for the lookup
  std::string function;
  std::string file;
  int line = 0;
};

// Runs addr2line once for all frames of one module and fills in functions,
// files and lines. Any failure leaves the frames as they were.
void Resolve(const std::string& module, std::vector<Frame*>& frames) {
  std::vector<std::string> args = {"addr2line", "-C", "-f", "-e", module};
  for (const Frame* f : frames) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%" PRIxPTR, f->offset);
    args.emplace_back(buf);
  }
  // These pointers aim into the strings of args, so args must not grow or change until the spawn
  // is done.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  // Keeps addr2line's complaints out of the process's own standard error, where entries may be
  // going.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", 0, 0);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, kAddr2Line, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string output;
  if (rc == 0) {
    char chunk[4096];
    // The parent's copy of the write end is closed by now; while it stayed open, read would never
    // report the end of the output. Reading to the end before waitpid also keeps a child with much
    // output from blocking on a full pipe.
    for (;;) {
      const ssize_t n = ::read(pipe_fds[0], chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output.append(chunk, static_cast<std::size_t>(n));
    }
    int status = 0;
    // Reaps the child so that no zombie stays behind; the exit status itself is not looked at.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(pipe_fds[0]);
  if (rc != 0) return;

  // Two lines per address: the function, then "file:line" ("??:0" unknown,
  // possibly followed by " (discriminator N)").
  const auto lines = base::Split(output, '\n');
  for (std::size_t i = 0; i < frames.size() && 2 * i + 1 < lines.size(); ++i) {
    Frame& f = *frames[i];
    const std::string_view function = lines[2 * i];
    std::string_view where = lines[2 * i + 1];
    if (function != "??") f.function = std::string(function);
    if (auto sp = where.find(" ("); sp != std::string_view::npos) where = where.substr(0, sp);
    // The last colon splits, so "/src/a:b.cpp:12" gives "/src/a:b.cpp" and 12.
    const std::size_t colon = where.rfind(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view file = where.substr(0, colon);
    if (file == "??") continue;
    f.file = std::string(file);
    // A line given as "?" becomes 0, for which SourceLine returns nothing.
    f.line = std::atoi(std::string(where.substr(colon + 1)).c_str());
  }
}

std::string SourceLine(const std::string& file, int line) {
  if (line <= 0) return {};
  std::string text;
  int at = 0;
  base::ForEachLine(file, [&](std::string_view l) {
    if (++at < line) return true;
    text = std::string(base::TrimSpace(l));
    return false;
  });
  // Lines count from 1; a file shorter than `line` leaves `at` below it and yields an empty
  // string.
  return at == line ? text : std::string();
}

}  // namespace

std::string StackText(std::size_t skip, std::size_t max_frames) {
  // The extra 1 leaves out StackText's own frame.
  const boost::stacktrace::stacktrace trace(skip + 1, max_frames);
  std::vector<Frame> frames;
  for (const auto& entry : trace) {
    Frame f;
    f.address = reinterpret_cast<uintptr_t>(entry.address());
    // A return address points just past its call; the call's line is wanted.
    const uintptr_t lookup = f.address - 1;
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(lookup), &info) != 0 && info.dli_fname != nullptr) {
      f.module = info.dli_fname;
      f.offset = lookup - reinterpret_cast<uintptr_t>(info.dli_fbase);
      if (info.dli_sname != nullptr) f.function = info.dli_sname;
    }
    frames.push_back(std::move(f));
  }

  // Holds pointers into frames, so it is filled only once that vector has stopped growing.
  std::map<std::string, std::vector<Frame*>> by_module;
  for (Frame& f : frames) {
    if (!f.module.empty()) by_module[f.module].push_back(&f);
  }
  if (::access(kAddr2Line, X_OK) == 0) {
    for (auto& [module, list] : by_module) Resolve(module, list);
  }

  std::string out;
  char buf[64];
  for (const Frame& f : frames) {
    // Prints the return address itself, not the lowered one used for the lookup.
    std::snprintf(buf, sizeof buf, " (0x%" PRIxPTR ")\n", f.address);
    if (!f.file.empty()) {
      out.append(f.file).append(":").append(std::to_string(f.line)).append(buf);
    } else {
      out.append(f.module.empty() ? "?" : f.module).append(":0").append(buf);
    }
    const std::string source = f.file.empty() ? std::string() : SourceLine(f.file, f.line);
    if (!source.empty() || !f.function.empty()) {
      out.append("\t").append(f.function.empty() ? "?" : f.function).append(": ").append(source).append("\n");
    }
  }
  return out;
}

}  // namespace http
