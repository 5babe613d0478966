/*
 * Checks the log: how a line is laid out, what reaches the output descriptor, and how a fatal
 * error or an escaping exception ends the process. The descriptor is state shared by the whole
 * process, so LogCapture points it at a pipe for one test and sets it back to 2 afterwards. Tests
 * that end the process run their body in a forked child through RunChild and judge it by its exit
 * status and its two pipes. Reading a pipe to its end works only once all its write ends are
 * closed, which fixes the order of the close calls throughout.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/log/log.h"

namespace {

// Group 1 is the message. The dot does not match a newline and regex_match needs the whole string,
// so a match also proves that there is exactly one line.
const std::regex kLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n)");

// Takes over fd: reads until the end of the stream and closes it. The caller must have closed its
// own write end first, or the read would wait forever.
std::string Drain(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// Sets TZ for one test and puts the previous zone back after.
class ZoneSwap {
 public:
  explicit ZoneSwap(const char* tz) {
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library take up the new zone now, as a conversion such as localtime_r need not
    // look at TZ again.
    tzset();
  }
  ~ZoneSwap() {
    if (saved_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", saved_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string saved_;
};

TEST(LogFormat, LocalTimeStampAndNewline) {
  // In a POSIX zone a negative offset lies east, so XST-5 is five hours ahead of UTC. A newline is
  // added only if the message does not end in one: "blank line" with two newlines keeps two and
  // gets no third.
  const struct {
    const char* tz;
    std::time_t when;
    const char* message;
    const char* line;
  } cases[] = {
      {"UTC0", 0, "start", "1970/01/01 00:00:00 start\n"},
      // Local time, not UTC: five hours east.
      {"XST-5", 0, "start", "1970/01/01 05:00:00 start\n"},
      // Every field but the year zero-padded to two digits; a 24-hour clock.
      {"UTC0", 981173106, "x", "2001/02/03 04:05:06 x\n"},
      {"UTC0", 1257894000, "x", "2009/11/10 23:00:00 x\n"},
      {"UTC0", 0, "ends with newline\n", "1970/01/01 00:00:00 ends with newline\n"},
      {"UTC0", 0, "", "1970/01/01 00:00:00 \n"},
      {"UTC0", 0, "two\nlines", "1970/01/01 00:00:00 two\nlines\n"},
      {"UTC0", 0, "blank line\n\n", "1970/01/01 00:00:00 blank line\n\n"},
  };
  for (const auto& c : cases) {
    ZoneSwap zone(c.tz);
    EXPECT_EQ(logging::FormatLine(c.message, c.when), c.line) << c.tz << " " << c.when;
  }
}

// Lines written through the facility, on a pipe.
class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(fds_), 0);
    logging::SetOutputFd(fds_[1]);
  }
  // Also covers a test that an ASSERT ended before it could call Take.
  void TearDown() override { logging::SetOutputFd(2); }
  // To be called once, after the last line is logged. The log is moved off the pipe before the
  // write end is closed, so that nothing can be logged to a closed descriptor.
  std::string Take() {
    logging::SetOutputFd(2);
    close(fds_[1]);
    return Drain(fds_[0]);
  }
  int fds_[2] = {-1, -1};
};

// Nothing reads the pipe until Take, so the lines written here have to fit into its buffer.
TEST_F(LogCapture, PlainAndFormattedForms) {
  const std::time_t before = std::time(nullptr);
  logging::Print("claim failed: timeout");
  // Arguments of different types are joined by single blanks: "Amount: 42 2.5 x".
  logging::Print("Amount:", 42, 2.5, std::string("x"));
  logging::Print(300);
  logging::Printf("Next claim in %ds", 60);
  logging::Printf("%s", "already ends\n");
  logging::PrintEscaped("Proof: ", "a\x1b]0;x\x07\nb");
  logging::PrintEscaped("", "");
  const std::string out = Take();

  const std::vector<std::string> want = {"claim failed: timeout", "Amount: 42 2.5 x", "300", "Next claim in 60s",
                                         "already ends", "Proof: a\\x1b]0;x\\x07\\nb", ""};
  size_t pos = 0;
  for (const auto& message : want) {
    const size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos) << out;
    const std::string line = out.substr(pos, nl + 1 - pos);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    EXPECT_EQ(m[1], message);
    pos = nl + 1;
  }
  // No bytes may be left after the last expected line.
  EXPECT_EQ(pos, out.size()) << out;

  // The stamp is the time of writing.
  const std::string first = out.substr(0, out.find('\n') + 1);
  // The clock may tick between taking the time and writing, so each second from then until now is
  // tried.
  bool near = false;
  for (std::time_t t = before; t <= std::time(nullptr); ++t) {
    near |= first == logging::FormatLine("claim failed: timeout", t);
  }
  EXPECT_TRUE(near) << first;
}

// Lines longer than a pipe writes atomically still arrive whole and unmixed
// when many threads log at once.
TEST_F(LogCapture, ConcurrentLinesDoNotInterleave) {
  constexpr int kThreads = 6, kLines = 40;
  std::string got;
  // Has to run alongside the writers: together they send about 5.4 MB, far more than a pipe holds,
  // and would block without a reader.
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      // Each thread has its own letter and length, thread 2 for example 22000 times c, so a mixed
      // or cut line shows up in the comparison.
      const std::string body(static_cast<size_t>(20000 + t * 1000), static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) logging::Print(body);
    });
  }
  for (auto& w : writers) w.join();
  logging::SetOutputFd(2);
  // The writers are done, so closing the last write end is what ends the reader's loop and lets
  // the join below return.
  close(fds_[1]);
  reader.join();
  close(fds_[0]);

  int lines = 0;
  size_t pos = 0;
  while (pos < got.size()) {
    const size_t nl = got.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    const std::string message = got.substr(pos + 20, nl - pos - 20);  // after "YYYY/MM/DD HH:MM:SS "
    ASSERT_FALSE(message.empty());
    const int t = message[0] - 'a';
    ASSERT_TRUE(t >= 0 && t < kThreads);
    const std::string want(static_cast<size_t>(20000 + t * 1000), static_cast<char>('a' + t));
    ASSERT_EQ(message, want) << "line " << lines;
    ++lines;
    pos = nl + 1;
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

struct Child {
  int status = -1;
  std::string out, err;
};

// Runs body in a child process whose log goes to one pipe and whose
// standard output goes to another.
Child RunChild(const std::function<void()>& body) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    close(err[0]);
    // Standard output becomes the pipe, so stdio buffers it in full and does not flush at each
    // newline.
    dup2(out[1], 1);
    logging::SetOutputFd(err[1]);
    body();
    // Reached only if body returns. _exit runs no exit handlers and flushes nothing, hence the
    // explicit flush before it.
    std::fflush(nullptr);
    _exit(0);
  }
  // The parent's copies must go, or the reads below would never see the end of the stream.
  close(out[1]);
  close(err[1]);
  Child c;
  // The pipes are read one after the other, so a body should write only a little to standard
  // output; a full pipe there would block the child while this waits.
  c.err = Drain(err[0]);
  c.out = Drain(out[0]);
  waitpid(pid, &c.status, 0);
  return c;
}

void SayAtExit() { fputs("atexit handler ran\n", stdout); }

struct SaysOnDestruction {
  ~SaysOnDestruction() { fputs("destructor ran\n", stdout); }
};

TEST(LogFatal, WritesTheLineAndEndsAtOnce) {
  const std::function<void()> bodies[] = {
      [] { logging::Fatal("invalid wallet address"); },
      [] { logging::Fatalf("invalid %s address", "wallet"); },
  };
  for (const auto& body : bodies) {
    const Child c = RunChild([&] {
      // Static, so a normal exit() would run its destructor. Together with the atexit handler it
      // reveals whether Fatal ends the process that way.
      static SaysOnDestruction guard;
      std::atexit(SayAtExit);
      fputs("buffered before the end\n", stdout);  // a pipe: stdio holds it back
      // Must not return. The buffered text above has to come out all the same, so Fatal needs to
      // flush stdio without running the exit handlers.
      body();
      fputs("after fatal\n", stdout);
    });
    ASSERT_TRUE(WIFEXITED(c.status));
    EXPECT_EQ(WEXITSTATUS(c.status), 1);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(c.err, m, kLine)) << c.err;
    EXPECT_EQ(m[1], "invalid wallet address");
    // What was already written reaches its stream; nothing runs afterwards.
    EXPECT_EQ(c.out, "buffered before the end\n");
  }
}

// A standard exception gives its what() text and a thrown string its content; anything else, like
// the int here, gets a fixed message.
TEST(LogPanic, EscapingExceptionBecomesFatalLine) {
  const struct {
    std::function<void()> body;
    const char* message;
  } cases[] = {
      {[] { throw std::runtime_error("boom"); }, "Panic: boom"},
      {[] { throw std::string("text"); }, "Panic: text"},
      {[] { throw 7; }, "Panic: unknown exception"},
  };
  for (const auto& c : cases) {
    const Child child = RunChild([&] { logging::RunOrPanic(c.body); });
    ASSERT_TRUE(WIFEXITED(child.status));
    EXPECT_EQ(WEXITSTATUS(child.status), 1) << c.message;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(child.err, m, kLine)) << child.err;
    EXPECT_EQ(m[1], c.message);
  }
  // A body that returns is left alone.
  const Child quiet = RunChild([] { logging::RunOrPanic([] { fputs("ran\n", stdout); }); });
  // Status 0 comes from the end of RunChild, which shows that RunOrPanic returned normally.
  EXPECT_TRUE(WIFEXITED(quiet.status) && WEXITSTATUS(quiet.status) == 0);
  EXPECT_EQ(quiet.out, "ran\n");
  EXPECT_EQ(quiet.err, "");
}

}  // namespace
