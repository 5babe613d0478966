#include "lib/http/layers/access_log.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "lib/http/server/context.h"

namespace {

namespace asio = boost::asio;
using http::Context;
using http::HandlerFunc;
using http::Task;

// A response that goes nowhere, committed like the connection's: a status set
// after the headers went out is ignored.
class FakeWriter final : public http::ResponseWriter {
 public:
  http::Fields& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (!written_) status_ = status;
  }
  int Status() const override { return status_; }
  bool Written() const override { return written_; }
  int64_t Size() const override { return written_ ? size_ : -1; }
  asio::awaitable<void> WriteHeaderNow() override {
    written_ = true;
    co_return;
  }
  asio::awaitable<bool> Write(http::Body body) override {
    written_ = true;
    size_ += static_cast<int64_t>(body.bytes.size());
    co_return false;
  }
  asio::awaitable<void> Flush() override { co_return; }
  const base::Error& WriteError() const override { return error_; }

 private:
  http::Fields header_;
  int status_ = 200;
  bool written_ = false;
  int64_t size_ = 0;
  base::Error error_;
};

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

http::Request MakeRequest(std::string method, std::string path, std::string query = "",
                          std::string remote = "127.0.0.1:40000") {
  http::Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.raw_query = std::move(query);
  req.target = req.path + (req.raw_query.empty() ? "" : "?" + req.raw_query);
  req.remote_addr = std::move(remote);
  return req;
}

// Runs the access log in front of `rest` for one request and returns what it
// wrote.
std::string LogOf(http::Request req, std::vector<HandlerFunc> rest, http::ResponseWriter& writer, bool colour,
                  Context* keep = nullptr) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  http::HandlersChain chain{http::AccessLog({fds[1], colour})};
  for (auto& h : rest) chain.push_back(std::move(h));
  Context local;
  Context& ctx = keep != nullptr ? *keep : local;
  ctx.Reset(std::move(req), &writer, &chain, nullptr);
  asio::io_context io;
  asio::co_spawn(io, ctx.Next(), asio::detached);
  io.run();
  ::close(fds[1]);
  return ReadAll(fds[0]);
}

const std::regex kPlainLine(
    R"(\[RN\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| (\d{3}) \| {0,12}(\d[0-9.]*(ns|µs|ms|s)) \| ( {0,15}[^ ]*) \| (.{7})  (".*")\n([\s\S]*))");

TEST(ClientIP, ForwardingHeadersOnlyFromLoopback) {
  const struct {
    const char* remote;
    const char* forwarded_for;
    const char* real_ip;
    const char* want;
  } cases[] = {
      {"127.0.0.1:5555", "203.0.113.7, 10.0.0.1", nullptr, "203.0.113.7"},
      {"127.0.0.1:5555", "203.0.113.7, bogus", "198.51.100.2", "198.51.100.2"},
      {"127.0.0.1:5555", "203.0.113.7, bogus", nullptr, "127.0.0.1"},
      {"127.0.0.1:5555", "203.0.113.7,", nullptr, "127.0.0.1"},
      {"127.0.0.1:5555", "203.0.113.007", nullptr, "127.0.0.1"},
      {"127.0.0.1:5555", nullptr, " 198.51.100.3 ", "198.51.100.3"},
      {"127.0.0.1:5555", nullptr, "bogus", "127.0.0.1"},
      {"127.0.0.1:5555", "  2001:db8::7 ,198.51.100.3", nullptr, "2001:db8::7"},
      {"127.200.3.4:1", "203.0.113.7", nullptr, "203.0.113.7"},
      {"[::1]:5555", "203.0.113.7", nullptr, "203.0.113.7"},
      {"[::ffff:127.0.0.1]:5555", "203.0.113.7", nullptr, "203.0.113.7"},
      // Any other peer speaks only for itself.
      {"192.0.2.10:4000", "203.0.113.7", "203.0.113.8", "192.0.2.10"},
      {"[2001:db8::2]:80", "203.0.113.7", nullptr, "2001:db8::2"},
      {"128.0.0.1:80", "203.0.113.7", nullptr, "128.0.0.1"},
      {"[::2]:80", "203.0.113.7", nullptr, "::2"},
  };
  for (const auto& c : cases) {
    Context ctx;
    ctx.Req().remote_addr = c.remote;
    if (c.forwarded_for != nullptr) ctx.Req().headers.set("X-Forwarded-For", c.forwarded_for);
    if (c.real_ip != nullptr) ctx.Req().headers.set("X-Real-IP", c.real_ip);
    EXPECT_EQ(ctx.ClientIP(), c.want) << c.remote << " " << (c.forwarded_for ? c.forwarded_for : "-") << " "
                                      << (c.real_ip ? c.real_ip : "-");
  }
}

TEST(ClientIP, PeerAddressInCanonicalForm) {
  const struct {
    const char* remote;
    const char* want;
  } cases[] = {
      {"198.51.100.4:80", "198.51.100.4"},
      {" 198.51.100.4:80 ", "198.51.100.4"},
      {"[::ffff:192.0.2.1]:80", "192.0.2.1"},
      {"[2001:0DB8:0:0:0:0:0:1]:80", "2001:db8::1"},
      {"[2001:db8:0:0:1:0:0:1]:80", "2001:db8::1:0:0:1"},
      {"[2001:db8:0:1:0:0:0:1]:80", "2001:db8:0:1::1"},
      {"[2001:db8:1:1:1:1:0:1]:80", "2001:db8:1:1:1:1:0:1"},
      {"[::]:80", "::"},
      {"[fe80:0:0:1:0:0:0:0]:80", "fe80:0:0:1::"},
      // Not an IP address, or no port: no client address at all.
      {"[fe80::1%eth0]:80", ""},
      {"localhost:80", ""},
      {"127.0.0.1", ""},
      {"127.0.0.01:80", ""},
      {"0.0.0.0:80", "0.0.0.0"},
      {"255.255.255.255:80", "255.255.255.255"},
      {"256.1.1.1:80", ""},
      {"1.2.3:80", ""},
      {"1.2.3.4.5:80", ""},
      {"1..2.3:80", ""},
      {".1.2.3:80", ""},
      {"1.2.3.:80", ""},
      {"::1:80", ""},
      {"[::1]", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    Context ctx;
    ctx.Req().remote_addr = c.remote;
    EXPECT_EQ(ctx.ClientIP(), c.want) << c.remote;
  }
}

TEST(AccessLog, OneLineWithStatusPathAndErrors) {
  FakeWriter writer;
  writer.WriteHeader(404);  // as the engine does for a request that matches no route
  auto record = [](Context& ctx) -> Task {
    ctx.Errors().push_back("first failure");
    ctx.Errors().push_back("second failure");
    co_return;
  };
  const std::string out =
      LogOf(MakeRequest("DELETE", "/a \"b\"", "b=1&c=%20", "127.0.0.1:1234"), {record}, writer, false);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m, kPlainLine)) << out;
  EXPECT_EQ(m[1], "404");
  EXPECT_EQ(m[4], "      127.0.0.1");
  EXPECT_EQ(m[5], "DELETE ");
  EXPECT_EQ(m[6], R"("/a \"b\"?b=1&c=%20")");
  EXPECT_EQ(m[7], "Error #01: first failure\nError #02: second failure\n");
}

TEST(AccessLog, StatusSetAfterTheHeadersWentOutIsLogged) {
  FakeWriter writer;
  auto late = [](Context& ctx) -> Task {
    co_await ctx.Writer().Write("partial");
    ctx.Writer().WriteHeader(500);
  };
  const std::string out = LogOf(MakeRequest("GET", "/"), {late}, writer, false);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m, kPlainLine)) << out;
  EXPECT_EQ(m[1], "500");
  EXPECT_EQ(writer.Status(), 200);  // the wire kept what it had
}

TEST(AccessLog, PutsTheWriterBackWhenALaterLayerSwappedIt) {
  FakeWriter writer;
  FakeWriter* other = new FakeWriter();
  auto swap = [other](Context& ctx) -> Task {
    ctx.SetWriter(other);
    co_return;
  };
  Context ctx;
  LogOf(MakeRequest("GET", "/"), {swap}, writer, false, &ctx);
  EXPECT_EQ(&ctx.Writer(), &writer);
  delete other;
}

TEST(AccessLog, LinesOfOneTurnGoOutInOneWriteInOrder) {
  // A packet socket keeps each write apart, so the reader sees the batches.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  std::vector<std::string> writes;
  auto read_writes = [&] {
    char buf[65536];
    for (ssize_t n; (n = ::recv(fds[0], buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
      writes.emplace_back(buf, static_cast<std::size_t>(n));
    }
  };
  {
    http::HandlersChain chain{http::AccessLog({fds[1], false}), [](Context&) -> Task { co_return; }};
    FakeWriter writers[4];
    Context contexts[4];
    asio::io_context io;
    // Three requests served in the same turn of the loop.
    for (int i = 0; i < 3; ++i) {
      contexts[i].Reset(MakeRequest("GET", "/" + std::to_string(i)), &writers[i], &chain, nullptr);
      asio::co_spawn(io, contexts[i].Next(), asio::detached);
    }
    io.run();
    read_writes();
    // One more in a later turn: its own write, not held back.
    io.restart();
    contexts[3].Reset(MakeRequest("GET", "/3"), &writers[3], &chain, nullptr);
    asio::co_spawn(io, contexts[3].Next(), asio::detached);
    io.run();
    read_writes();
  }
  ::close(fds[1]);
  ::close(fds[0]);
  ASSERT_EQ(writes.size(), 2u);
  const std::regex path_of(R"#("(/\d)"\n)#");
  std::vector<std::string> paths;
  for (const std::string& w : writes) {
    for (std::sregex_iterator it(w.begin(), w.end(), path_of), end; it != end; ++it) paths.push_back((*it)[1]);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/0", "/1", "/2", "/3"}));
  EXPECT_EQ(std::count(writes[0].begin(), writes[0].end(), '\n'), 3);
}

TEST(AccessLog, ColoursOnlyWhenAsked) {
  FakeWriter plain_writer, colour_writer;
  auto noop = [](Context&) -> Task { co_return; };
  const std::string plain = LogOf(MakeRequest("POST", "/x"), {noop}, plain_writer, false);
  const std::string coloured = LogOf(MakeRequest("POST", "/x"), {noop}, colour_writer, true);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;
  EXPECT_NE(coloured.find("|\x1b[97;42m 200 \x1b[0m|"), std::string::npos) << coloured;
  EXPECT_NE(coloured.find("|\x1b[97;46m POST    \x1b[0m \"/x\"\n"), std::string::npos) << coloured;
}

// Sets TERM for one test and puts the old value back after.
class TermSwap {
 public:
  explicit TermSwap(const char* term) {
    if (const char* old = std::getenv("TERM")) saved_ = old;
    had_ = std::getenv("TERM") != nullptr;
    if (term != nullptr) {
      setenv("TERM", term, 1);
    } else {
      unsetenv("TERM");
    }
  }
  ~TermSwap() {
    if (had_) {
      setenv("TERM", saved_.c_str(), 1);
    } else {
      unsetenv("TERM");
    }
  }

 private:
  std::string saved_;
  bool had_ = false;
};

TEST(AccessLog, ColoursWantedOnlyOnATerminalThatIsNotDumb) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int regular = ::fileno(file);
  {
    TermSwap t("xterm-256color");
    EXPECT_TRUE(http::ColoursWanted(terminal));
    EXPECT_FALSE(http::ColoursWanted(regular));
  }
  {
    TermSwap t(nullptr);
    EXPECT_TRUE(http::ColoursWanted(terminal));
  }
  {
    TermSwap t("dumb");
    EXPECT_FALSE(http::ColoursWanted(terminal));
    EXPECT_FALSE(http::ColoursWanted(regular));
  }
  std::fclose(file);
  ::close(terminal);
  ::close(master);
}

}  // namespace
