// The program entry: reads the command line, answers --help and --version,
// builds the node and hands the main thread over to its claim loop.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/flags/flags.h"
#include "lib/log/log.h"
#include "node/node.h"
#include "node/options.h"

namespace {

// Ends the process at once after stdout has its text: nothing is left
// running that a destructor could trip over.
[[noreturn]] void ExitWith(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// Service managers and login shells commonly start programs with a soft
// limit of 1024 open files, far below the hard limit: a browser or a script
// holding that many idle connections would lock every new client out of the
// web page. Like the runtimes that raise it for every program they start, the
// node takes the hard limit; if that fails it runs with what it has.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// A validator's answer may be megabytes, and a few copies of it live for a
// moment. The allocator's default hands such blocks back to the kernel at
// first, then raises its threshold to the largest freed one and keeps them in
// the heap from then on, where they stay part of the process's memory. A
// fixed threshold has every block of 256 KiB or more come from the kernel
// and go back when freed, so the process's size follows what it holds.
void KeepLargeBlocksOutOfTheHeap() {
#ifdef M_MMAP_THRESHOLD
  (void)::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

void Run(const std::vector<std::string>& args) {
  // The options for the whole run: the node refers to the Config inside
  // them, and Start never returns, so they live as long as the process.
  node::Options options;
  flags::Parser parser(node::OptionTable(options));
  const flags::Outcome outcome = parser.Parse(args);
  flags::Report(outcome);
  if (outcome.kind == flags::Outcome::Kind::kHelp) ExitWith(0);
  if (outcome.kind == flags::Outcome::Kind::kError) logging::Fatal(outcome.text);

  // After parsing, before the address is checked: --version needs no -b.
  if (options.Version) {
    const std::string line = std::string(node::Version) + "\n";
    if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) ExitWith(1);
    ExitWith(0);
  }

  base::Result<node::Node> n = node::NewNode(options);
  if (!n) logging::Fatal(n.Err().Text());
  if (base::Error err = n->Start()) logging::Fatal(err.Text());
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  RaiseOpenFileLimit();
  KeepLargeBlocksOutOfTheHeap();
  logging::RunOrPanic([&] { Run(args); });
  return 0;
}
