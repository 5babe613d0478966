/*
 * Checks the service manager notifications by playing the manager: a datagram socket is bound at
 * an address, the address is given to a Notifier directly or through NOTIFY_SOCKET, and the
 * datagrams are read back. Environment changes are scoped objects, so they must be set up before
 * the library reads them and are undone at the end of each case. Send returns an error object that
 * is false on success, which is why a good send is checked with EXPECT_FALSE.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "lib/sdnotify/sd_notify.h"

namespace {

// A datagram socket bound where a service manager would listen.
class FakeManager {
 public:
  explicit FakeManager(const std::string& address) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address must be non-empty and shorter than sun_path. The zeroed struct then supplies the
    // terminator for a path.
    std::memcpy(addr.sun_path, address.data(), address.size());
    // An abstract socket name starts with a zero byte, for which the @ is the written form.
    if (address[0] == '@') addr.sun_path[0] = '\0';
    // The length covers exactly the address, because in an abstract name trailing zero bytes would
    // count as part of the name.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size())) == 0;
  }
  ~FakeManager() { ::close(fd_); }
  bool ok() const { return ok_; }
  int fd() const { return fd_; }

  // Takes one datagram per call without waiting; an empty queue gives nullopt, so a test can show
  // that nothing more was sent.
  std::optional<std::string> Receive() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Sets a variable for the length of a scope, or unsets it when value is null, and then restores
// what was there, including its absence. Only the pointer to the name is kept, so the name must
// outlive the object.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(SdNotify, SendsOneDatagramToAPathAndToAnAbstractName) {
  char dir[] = "/tmp/sdnotify-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/notify";
  // The process id keeps test runs at the same time from claiming the same abstract name.
  const std::string abstract = "@sdnotify-test-" + std::to_string(::getpid());
  for (const std::string& address : {path, abstract}) {
    FakeManager manager(address);
    ASSERT_TRUE(manager.ok()) << address;
    EnvVar env("NOTIFY_SOCKET", address.c_str());
    sdnotify::Notifier n = sdnotify::Notifier::FromEnvironment();
    ASSERT_TRUE(n.Enabled()) << address;
    EXPECT_FALSE(n.Send("READY=1\nSTATUS=waiting"));
    EXPECT_FALSE(n.Send("WATCHDOG=1"));
    EXPECT_EQ(manager.Receive(), "READY=1\nSTATUS=waiting");
    EXPECT_EQ(manager.Receive(), "WATCHDOG=1");
    EXPECT_EQ(manager.Receive(), std::nullopt);
  }
  ::unlink(path.c_str());
  ::rmdir(dir);
}

TEST(SdNotify, DisabledOrFailing) {
  for (const char* value : {static_cast<const char*>(nullptr), "", "relative/socket", "@", "x"}) {
    EnvVar env("NOTIFY_SOCKET", value);
    sdnotify::Notifier n = sdnotify::Notifier::FromEnvironment();
    EXPECT_FALSE(n.Enabled()) << (value ? value : "(unset)");
    EXPECT_FALSE(n.Send("READY=1"));  // nothing to do is no failure
  }
  // The path has 201 characters, while sun_path holds 108 on Linux.
  EXPECT_FALSE(sdnotify::Notifier("/" + std::string(200, 'a')).Enabled());  // longer than sun_path

  // Nobody listens: an error, at once.
  sdnotify::Notifier gone("/nonexistent-dir/notify");
  base::Error err = gone.Send("READY=1");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "notify /nonexistent-dir/notify: No such file or directory");
}

TEST(SdNotify, AManagerThatReadsNothingNeverBlocksTheSender) {
  const std::string address = "@sdnotify-full-" + std::to_string(::getpid());
  FakeManager manager(address);
  ASSERT_TRUE(manager.ok());
  sdnotify::Notifier n(address);
  const auto start = std::chrono::steady_clock::now();
  bool failed = false;
  // Stops at the first failed send. The cap of 10000 only ends the loop should the queue never
  // fill, which the next check reports.
  for (int i = 0; i < 10000 && !failed; ++i) failed = static_cast<bool>(n.Send("WATCHDOG=1"));
  EXPECT_TRUE(failed) << "the receive queue never filled";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(SdNotify, WatchdogInterval) {
  const std::string self = std::to_string(::getpid());
  struct Case {
    const char* usec;
    const char* pid;
    long long want;
  } cases[] = {
      {"30000000", nullptr, 30000000},
      {"1000000", self.c_str(), 1000000},
      {"1000000", "", 1000000},
      {"1000000", "1", 0},  // another process's watchdog
      {"1000000", "abc", 0},
      {nullptr, nullptr, 0},
      {"", nullptr, 0},
      {"-5", nullptr, 0},
      {"12x", nullptr, 0},
  };
  // Both variables are set or unset for each case, so values inherited from a real service manager
  // cannot leak in. A result of 0 means that no watchdog applies to this process.
  for (const auto& c : cases) {
    EnvVar usec("WATCHDOG_USEC", c.usec);
    EnvVar pid("WATCHDOG_PID", c.pid);
    EXPECT_EQ(sdnotify::WatchdogInterval().count(), c.want) << (c.usec ? c.usec : "-") << " " << (c.pid ? c.pid : "-");
  }
}

// Carriage return and newline each become one space, hence two in the result. A newline left in
// would start a new assignment in the message.
TEST(SdNotify, StatusLine) { EXPECT_EQ(sdnotify::StatusLine("failed:\r\nline two"), "failed:  line two"); }

}  // namespace
