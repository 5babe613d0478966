// Fuzzes the web framework end to end: each input is the raw byte stream of
// one client connection, sent to a real listener on a loopback port and
// served by the node's own pipeline (access log, recovery, the loopback Host
// check, gzip, CORS headers, the status call, static files), plus one route
// that reads the body.
//
// The static root is a small temporary tree, web/dist; beside dist, outside
// the root, lies a secret file. The target aborts when
// - anything opens the secret file or lists the directory above the root
//   (watched with inotify, so a compressed or ranged answer cannot hide it),
// - an answer carries the secret's content (binary bytes that no echo of the
//   request, escaped or cleaned, can give back unless the request held them),
// - the server keeps the connection open after the client finished sending,
//   or stops accepting and answering connections after an input.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "lib/http/layers/access_log.h"
#include "lib/http/server/engine.h"
#include "lib/http/layers/recovery.h"
#include "node/services.h"
#include "node/web.h"

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "http_fuzz: %s\n", what.c_str());
  std::abort();
}

void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  if (!out) Fail("cannot write " + path);
}

struct Fixture {
  std::string base;          // the working directory
  std::string parent;        // holds the root and the secret
  std::string secret_name;   // the secret's file name, beside the root
  std::string secret_body;   // content no answer may carry
  int inotify_fd = -1;
  int parent_watch = -1;
  uint16_t port = 0;
};

// A failed write stays on the writer; the fuzzer looks only at what the
// server does with the bytes.
// Reads the body under a limit, so that body framing is fuzzed too.
http::Task Echo(http::Context& ctx) {
  auto body = co_await ctx.ReadBody(4096);
  if (!body) {
    co_await ctx.Data(413, "text/plain", body.Err().Text());
    co_return;
  }
  co_await ctx.Data(200, "text/plain", "read " + std::to_string(body->size()) + " bytes");
}

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) Fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  int err = 0;
  socklen_t len = sizeof err;
  if (::poll(&p, 1, 2000) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Fixture& Setup() {
  static Fixture* fx = [] {
    auto* f = new Fixture;
    char tmpl[] = "/tmp/rn-http-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl)) Fail("mkdtemp");
    f->base = tmpl;
    f->parent = f->base + "/web";
    // The tree goes when the run ends normally; after a failure it stays for a look.
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(Setup().base, ignored);
    });
    if (::mkdir(f->parent.c_str(), 0755) != 0) Fail("mkdir");
    const std::string root = f->parent + "/dist";
    f->secret_name = "secret-7f3a9c1e.txt";
    static constexpr char kSecret[] = "SECRET\x01\x7f\xfe\x00\x1b[outside the root]\xc3\x28\r\n\xff";
    f->secret_body.assign(kSecret, sizeof kSecret - 1);
    WriteFile(f->parent + "/" + f->secret_name, f->secret_body);
    if (::mkdir(root.c_str(), 0755) != 0 || ::mkdir((root + "/sub").c_str(), 0755) != 0 ||
        ::mkdir((root + "/assets").c_str(), 0755) != 0) {
      Fail("mkdir");
    }
    WriteFile(root + "/index.html", "<!doctype html><title>node</title><p>status page</p>\n");
    WriteFile(root + "/app.js", std::string(3000, 'a') + "\n");
    WriteFile(root + "/sub/a.txt", "plain text in a subdirectory\n");
    WriteFile(root + "/assets/style.css", "body { margin: 0 }\n");

    f->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (f->inotify_fd < 0) Fail("inotify_init1");
    f->parent_watch = ::inotify_add_watch(f->inotify_fd, f->parent.c_str(), IN_OPEN | IN_ACCESS);
    if (f->parent_watch < 0) Fail("inotify_add_watch");

    // Access log and recovery entries go nowhere: only the answers matter here.
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull < 0) Fail("open /dev/null");
    auto* engine = new http::Engine();  // lives as long as the process
    engine->Use(http::AccessLog(http::AccessLogOptions{devnull, false}));
    engine->Use(http::Recovery(devnull));
    auto* services = new node::Services(root + "/claims.sqlite3");  // lives as long as the engine
    node::BuildWebEngine(*engine, *services, root);
    engine->Handle("POST", "/echo", Echo);
    engine->Handle("PUT", "/echo", Echo);

    base::Result<uint16_t> port = engine->Bind("127.0.0.1:0");
    if (!port) Fail(port.Err().Text());
    f->port = *port;
    std::thread([engine] {
      base::Error err = engine->Serve();
      Fail("the server stopped: " + err.Text());
    }).detach();
    for (int i = 0; i < 500; ++i) {
      int fd = Connect(f->port);
      if (fd >= 0) {
        ::close(fd);
        return f;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Fail("the server never listened");
  }();
  return *fx;
}

// Sends the input and reads every answer until the server closes, reading
// while sending so that neither side can block the other.
std::string Exchange(const Fixture& fx, std::string_view input) {
  int fd = Connect(fx.port);
  if (fd < 0) Fail("the server does not accept connections any more");
  std::string answer;
  size_t sent = 0;
  bool write_open = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (write_open && sent == input.size()) {
      ::shutdown(fd, SHUT_WR);
      write_open = false;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (write_open ? POLLOUT : 0)), 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) Fail("the server kept the connection open after the client finished");
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        answer.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;  // closed or reset: done
    }
    if (write_open && (p.revents & POLLOUT)) {
      ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (errno != EAGAIN && errno != EINTR) {
        write_open = false;  // the server stopped reading: only its answers are left
      }
    }
  }
  ::close(fd);
  return answer;
}

// Answers echo parts of the request (a redirect keeps the query and a cleaned
// X-Forwarded-Prefix), so the secret's name may show up in one legitimately:
// a listing of the directory above the root is caught by the watch instead.
void CheckNothingLeaked(const Fixture& fx, std::string_view input, const std::string& answer) {
  auto carries = [](std::string_view text, const std::string& what) { return text.find(what) != std::string_view::npos; };
  if (carries(answer, fx.secret_body) && !carries(input, fx.secret_body)) {
    Fail("an answer carries the secret file's content");
  }
  alignas(inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = ::read(fx.inotify_fd, buf, sizeof buf);
    if (n <= 0) return;
    for (char* p = buf; p < buf + n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(p);
      const std::string name = ev->len ? std::string(ev->name) : std::string();
      // Opening the root itself is what serving it means; anything else in
      // the directory above (the secret, or that directory's own listing) is not.
      if (ev->wd == fx.parent_watch && name != "dist") {
        Fail("something outside the root was opened: \"" + (name.empty() ? fx.parent : name) + "\"");
      }
      p += sizeof(inotify_event) + ev->len;
    }
  }
}

// Whatever an input did to its own connection, the next client is served.
void CheckStillServing(const Fixture& fx) {
  static constexpr std::string_view kProbe = "HEAD /app.js HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const std::string answer = Exchange(fx, kProbe);
  if (answer.rfind("HTTP/1.1 200 OK\r\n", 0) != 0) Fail("the server no longer answers: \"" + answer.substr(0, 80) + "\"");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& fx = Setup();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string answer = Exchange(fx, input);
  CheckNothingLeaked(fx, input, answer);
  CheckStillServing(fx);
  return 0;
}
