// The recovery layer behind the access log, on a real engine on loopback.
#include "lib/http/layers/recovery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include <boost/system/system_error.hpp>
#include <chrono>
#include <memory>
#include <regex>
#include <vector>
#include <stdexcept>
#include <string>
#include <thread>

#include "lib/http/layers/access_log.h"
#include "lib/http/server/engine.h"
#include "tests/support/background_server.h"
#include "tests/support/loopback_listener.h"

namespace {

using http::Context;
using http::Task;
using Clock = std::chrono::steady_clock;

// Bounds each wait for the server. A wait that succeeds ends as soon as its text is there, so the
// full time passes only when something is missing.
constexpr auto kDeadline = std::chrono::seconds(10);

// Everything the fd holds by now, and more until `done` says so or the
// deadline passes.
template <typename Done>
std::string ReadUntil(int fd, std::string& buffer, Done done) {
  const auto end = Clock::now() + kDeadline;
  // The predicate is asked before the first read, so text left in the buffer by an earlier call
  // can satisfy it without touching the fd.
  while (!done(buffer) && Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // The short timeout brings the loop back to the deadline check when nothing arrives; an
    // interrupted poll simply goes round again.
    if (::poll(&p, 1, 50) <= 0) continue;
    char chunk[8192];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // End of file or a read error ends the wait early. The caller gets what there is and has to
    // check the content itself.
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  return buffer;
}

// Carries log output from the server's thread to the test: a layer writes to write_fd, the test
// reads from read_fd. The pipes are shared by the whole suite, so each test has to take out the
// text it caused, or the next one would find it.
struct Pipe {
  int read_fd = -1, write_fd = -1;
  std::string seen;  // read but not yet claimed by a test
  // Returns void because ASSERT_EQ leaves the function with a plain return.
  void Open() {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    read_fd = fds[0];
    write_fd = fds[1];
  }
  // Waits for text containing `needle` and returns everything read so far.
  std::string WaitFor(const std::string& needle) {
    ReadUntil(read_fd, seen, [&](const std::string& b) { return b.find(needle) != std::string::npos; });
    std::string out;
    // Hands over all that was read, including text that came in behind the needle, and leaves the
    // buffer empty for the next wait.
    out.swap(seen);
    return out;
  }
};

int Connect(int port) { return testing_support::ConnectOnLoopback(port); }

// A partial write counts as a failure too; the requests sent here are a few short lines.
void Send(int fd, const std::string& text) { ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size())); }

// One response with its body, framed by Content-Length, chunks or the close.
std::string ReadResponse(int fd) {
  std::string in;
  auto complete = [](const std::string& b) {
    const std::size_t head_end = b.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    // Kept in a named string because the match results point into it.
    const std::string head = b.substr(0, head_end);
    std::smatch m;
    // The leading line break ties the name to the start of a header line. With "Content-Length: 4"
    // the response is complete at head_end + 4 + 4 bytes: the blank line and then the body.
    if (std::regex_search(head, m, std::regex("\r\nContent-Length: (\\d+)"))) {
      return b.size() >= head_end + 4 + std::stoul(m[1]);
    }
    // The last chunk has size zero and is followed by an empty line.
    if (head.find("Transfer-Encoding: chunked") != std::string::npos) return b.ends_with("\r\n0\r\n\r\n");
    return false;  // until the close
  };
  return ReadUntil(fd, in, complete);
}

// Runs one engine for all tests of the suite, with a pipe behind each of the two layers. When a
// handler throws, Recovery writes its entry to entries_ and turns the answer into a 500, and the
// access log then writes its line to access_. A test therefore makes a request and checks the
// response, the entry and the line against each other.
class Recovery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    access_.Open();
    entries_.Open();
    auto engine = std::make_unique<http::Engine>();  // serves until TearDownTestSuite stops it
    // Registered before Recovery, so it wraps it and logs the status that Recovery leaves behind.
    engine->Use(http::AccessLog({access_.write_fd, false}));
    engine->Use(http::Recovery(entries_.write_fd));
    // The handlers' write errors stay on the writer, where Recovery looks.
    engine->Handle("GET", "/ok", [](Context& ctx) -> Task { co_await ctx.Data(200, "text/plain", "fine"); });
    engine->Handle("GET", "/throw", [](Context&) -> Task {
      // The co_return below is never reached, but it makes the lambda a coroutine. Without it the
      // lambda would be a plain function that throws at the call, before there is a Task to await.
      throw std::runtime_error("handler failed on purpose");
      co_return;
    });
    engine->Handle("GET", "/partial", [](Context& ctx) -> Task {
      co_await ctx.Writer().Write(std::string(8000, 'x'));
      // The flush puts the 200 head and the first bytes on the wire, so the throw comes too late
      // to change the status the client sees.
      co_await ctx.Writer().Flush();
      throw std::logic_error("failed after writing");
    });
    engine->Handle("GET", "/pipe", [](Context&) -> Task {
      // Throws the error a vanished client would cause while the client is in fact still there, so
      // the test needs no particular timing.
      throw boost::system::system_error(make_error_code(boost::system::errc::broken_pipe), "write");
      co_return;
    });
    engine->Handle("GET", "/stream", [](Context& ctx) -> Task {
      // Writes until the vanished client makes a write fail (bounded).
      const std::string block(64 * 1024, 'y');
      // At most 4096 blocks of 64 KiB, which is 256 MiB, so the handler ends even if no write
      // fails.
      for (int i = 0; i < 4096; ++i) {
        co_await ctx.Writer().Write(block);
        if (ctx.Writer().Failed()) break;
      }
    });

    const base::Result<uint16_t> port = server_.ServeOnLoopback(std::move(engine));
    ASSERT_TRUE(port.Ok()) << port.Err().Text();
    port_ = *port;
    const auto end = Clock::now() + kDeadline;
    // Tries to connect every 20 ms; the first connection that goes through shows that the engine
    // is listening and skips the failure below.
    for (int fd; Clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      if ((fd = Connect(port_)) >= 0) {
        ::close(fd);
        return;
      }
    }
    FAIL() << "the engine did not start listening";
  }

  // The extra headers are spliced in between two header lines, so each of them must bring its own
  // line break.
  static std::string Get(const std::string& path, const std::string& extra_headers = "") {
    const int fd = Connect(port_);
    Send(fd, "GET " + path + " HTTP/1.1\r\nHost: test\r\n" + extra_headers + "Connection: close\r\n\r\n");
    std::string response = ReadResponse(fd);
    ::close(fd);
    return response;
  }

  // An empty error text means the server ran and stopped without a failure.
  static void TearDownTestSuite() { EXPECT_EQ(server_.Stop().Text(), ""); }

  static inline Pipe access_, entries_;
  static inline int port_ = 0;
  static inline testing_support::BackgroundServer server_;
};

// The "[Recovery]" entry: its head, the failure's text, one or more stack
// frames ("file:line (0xADDR)", optionally followed by a tab-indented source
// line) and the colour reset. Checked line by line: one regex over a long
// stack recurses deeply enough in std::regex to overflow a sanitizer's stack.
// Returns the failure's text, or "<malformed>".
std::string PanicMessage(const std::string& entry) {
  // Two stamps follow each other: the log prefix and, in the access log's form with a dash, the
  // time of the failure.
  static const std::regex head(
      "\n\n\x1b\\[31m\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \\[Recovery\\] "
      "\\d{4}/\\d\\d/\\d\\d - \\d\\d:\\d\\d:\\d\\d panic recovered:");
  static const std::regex frame("[^\\n]+:\\d+ \\(0x[0-9a-f]+\\)");
  const std::string kEnd = "\x1b[0m\n";
  if (!entry.ends_with(kEnd)) return "<malformed>";
  std::vector<std::string> lines;
  std::string body = entry.substr(0, entry.size() - kEnd.size());
  // With a newline at the end the loop below turns the whole body into lines; an unfinished tail
  // would otherwise be lost unnoticed.
  if (!body.ends_with("\n")) return "<malformed>";
  size_t start = 0;
  for (size_t nl; (nl = body.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(body.substr(start, nl - start));
  }
  // "", "", head, message, frames...
  if (lines.size() < 5 || !lines[0].empty() || !std::regex_match("\n\n" + lines[2], head)) return "<malformed>";
  // A source line is accepted only straight after a frame, so two in a row are malformed. Starting
  // with false also forces the first line of the stack to be a frame.
  bool last_was_frame = false;
  for (size_t i = 4; i < lines.size(); ++i) {
    if (std::regex_match(lines[i], frame)) {
      last_was_frame = true;
    } else if (last_was_frame && lines[i].starts_with("\t")) {
      last_was_frame = false;
    } else {
      return "<malformed>";
    }
  }
  // The text is taken from one line only; a second line of it would fail the frame check above.
  return lines[3];
}

TEST_F(Recovery, FailingHandlerGets500WithEmptyBodyAndAnEntry) {
  const std::string response = Get("/throw");
  EXPECT_TRUE(response.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << response;
  // The zero length and the blank line at the very end together show that no body was sent.
  EXPECT_NE(response.find("\r\nContent-Length: 0\r\n"), std::string::npos) << response;
  EXPECT_TRUE(response.ends_with("\r\n\r\n")) << response;

  // The colour reset is the last thing in an entry, so waiting for it yields a complete one.
  const std::string entry = entries_.WaitFor("\x1b[0m\n");
  EXPECT_EQ(PanicMessage(entry), "handler failed on purpose") << entry;
  const std::string line = access_.WaitFor("\n");
  EXPECT_NE(line.find("| 500 |"), std::string::npos) << line;
  EXPECT_NE(line.find("\"/throw\"\n"), std::string::npos) << line;
  // An ordinary exception shows up in the recovery entry only; the access line gets no error line
  // for it.
  EXPECT_EQ(line.find("Error #"), std::string::npos) << line;

  // The server goes on, and so does a connection that saw the failure.
  const int fd = Connect(port_);
  // No "Connection: close" here, so the same connection can carry the second request.
  Send(fd, "GET /throw HTTP/1.1\r\nHost: test\r\n\r\n");
  EXPECT_TRUE(ReadResponse(fd).starts_with("HTTP/1.1 500 ")) << "first";
  Send(fd, "GET /ok HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n");
  const std::string second = ReadResponse(fd);
  EXPECT_TRUE(second.starts_with("HTTP/1.1 200 OK\r\n")) << second;
  EXPECT_TRUE(second.ends_with("\r\n\r\nfine")) << second;
  ::close(fd);
  // Takes the output of the last two requests out of the shared pipes, so that the next test
  // starts with empty ones.
  entries_.WaitFor("\x1b[0m\n");
  access_.WaitFor("\"/ok\"\n");
}

TEST_F(Recovery, FailureAfterPartOfTheAnswerKeepsTheWireStatusAndLogs500) {
  const std::string response = Get("/partial");
  // The client keeps the 200 that was already sent, while the access line below has to show 500.
  EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response.substr(0, 200);
  EXPECT_NE(response.find(std::string(8000, 'x')), std::string::npos);
  const std::string entry = entries_.WaitFor("\x1b[0m\n");
  EXPECT_EQ(PanicMessage(entry), "failed after writing") << entry;
  const std::string line = access_.WaitFor("\n");
  EXPECT_NE(line.find("| 500 |"), std::string::npos) << line;
}

TEST_F(Recovery, VanishedClientFailureGivesTheShortEntryAndAnErrorLine) {
  Get("/pipe", "Authorization: Bearer s3cret\r\nCookie: session=abc\r\nProxy-Authorization: Basic eHg=\r\n");
  const std::string entry = entries_.WaitFor("\x1b[0m\n");
  // The short form has the error and the request head but no stack. Group 1 catches the error
  // text, to be compared with the access line, and group 2 the header lines.
  const std::regex short_entry(
      "\n\n\x1b\\[31m\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d (write: [Bb]roken pipe[^\n]*)\n"
      "GET /pipe HTTP/1.1\r\n([^\x1b]*)\r\n\r\n\x1b\\[0m\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(entry, m, short_entry)) << entry;
  const std::string headers = m[2];
  EXPECT_NE(headers.find("Host: test\r\n"), std::string::npos) << headers;
  EXPECT_NE(headers.find("Authorization: *\r\n"), std::string::npos) << headers;
  EXPECT_NE(headers.find("Cookie: *\r\n"), std::string::npos) << headers;
  EXPECT_NE(headers.find("Proxy-Authorization: *\r\n"), std::string::npos) << headers;
  // Searched for in the whole entry, not just in the header lines, so a value that leaked
  // elsewhere would be found too.
  for (const char* secret : {"s3cret", "session=abc", "eHg="}) {
    EXPECT_EQ(entry.find(secret), std::string::npos) << secret;
  }
  const std::string line = access_.WaitFor("\n");
  EXPECT_TRUE(line.ends_with("\"/pipe\"\nError #01: " + m[1].str() + "\n")) << line;
}

TEST_F(Recovery, ClientThatGoesAwayMidAnswerIsRecordedOnTheRequest) {
  const int fd = Connect(port_);
  Send(fd, "GET /stream HTTP/1.1\r\nHost: test\r\nCookie: id=1\r\n\r\n");
  std::string first;
  // The first bytes prove that the handler is already writing; closing earlier could end the
  // request before it has begun to answer.
  ReadUntil(fd, first, [](const std::string& b) { return !b.empty(); });
  ASSERT_FALSE(first.empty());
  // Close with unread data: the kernel answers the server's next bytes with a
  // reset.
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);

  const std::string entry = entries_.WaitFor("\x1b[0m\n");
  // This text comes from a real failed write and names both ends of the connection. Whether it
  // reads as a broken pipe or a reset depends on when the server notices, so both are accepted.
  const std::regex short_entry(
      "\n\n\x1b\\[31m\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d (write tcp 127\\.0\\.0\\.1:\\d+->127\\.0\\.0\\.1:\\d+: "
      "(broken pipe|connection reset by peer))\n"
      "GET /stream HTTP/1.1\r\nHost: test\r\nCookie: \\*\r\n\r\n\x1b\\[0m\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(entry, m, short_entry)) << entry;
  const std::string line = access_.WaitFor("\n");
  EXPECT_TRUE(line.ends_with("\"/stream\"\nError #01: " + m[1].str() + "\n")) << line;
}

// Masking goes by the header's name, in either case and also by a part of it, and never looks at
// the value. In the note, the tab, DEL and the control U+009B are escaped, while the no-break
// space and the accented letter stay, unlike in QuoteString, which escapes U+00A0.
TEST(RecoveryText, RequestDumpHidesCredentialsAndEscapesControls) {
  http::Request req;
  req.method = "GET";
  req.target = "/a\x1b[2J";
  req.version = 11;
  const std::pair<const char*, const char*> fields[] = {
      {"Host", "example"},
      {"Authorization", "Bearer s1"},
      {"Proxy-Authorization", "Basic s2"},
      {"Cookie", "sid=s3"},
      {"Token", "s4"},
      {"X-Api-Key", "s5"},
      {"X-AUTH-TOKEN", "s6"},
      {"X-Session-Id", "s7"},
      {"X-Client-Secret", "s8"},
      {"X-Password", "s9"},
      {"Monkey", "also masked: the name holds \"key\""},
      {"X-Note", "a\tb\x7f c\xc2\x9b[31m d\xc2\xa0" "e \xc3\xa9"},
  };
  // The dump has to list the fields in this order of insertion.
  for (const auto& [name, value] : fields) req.headers.insert(name, value);
  EXPECT_EQ(http::RequestDump(req),
            "GET /a\\x1b[2J HTTP/1.1\r\n"
            "Host: example\r\n"
            "Authorization: *\r\n"
            "Proxy-Authorization: *\r\n"
            "Cookie: *\r\n"
            "Token: *\r\n"
            "X-Api-Key: *\r\n"
            "X-AUTH-TOKEN: *\r\n"
            "X-Session-Id: *\r\n"
            "X-Client-Secret: *\r\n"
            "X-Password: *\r\n"
            "Monkey: *\r\n"
            "X-Note: a\\tb\\x7f c\\u009b[31m d\xc2\xa0" "e \xc3\xa9\r\n"
            "\r\n");
}

// The client is gone when the failure's errno says so; the words of a text
// decide nothing.
TEST(RecoveryText, VanishedClientByItsErrno) {
  // Wrap must keep the errno: an EPIPE wrapped as "flush" still counts as vanished, while the same
  // words without an errno do not. ETIMEDOUT is a write failure as well, but not a sign that the
  // client has gone.
  const struct {
    base::Error err;
    bool vanished;
  } cases[] = {
      {base::Error("write tcp 127.0.0.1:8001->127.0.0.1:5000: broken pipe", EPIPE), true},
      {base::Error("read: connection reset by peer", ECONNRESET), true},
      {base::Error("write: broken pipe").Wrap("handler"), false},
      {base::Error("write tcp: broken pipe", EPIPE).Wrap("flush"), true},
      {base::Error("write: timed out", ETIMEDOUT), false},
      {base::Error("handler failed"), false},
      {base::Error(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(http::IsVanishedClient(c.err), c.vanished) << c.err.Text();
}

}  // namespace
