// The JSON-RPC client below the claim loop: which proxy a URL goes through,
// a request that really travels through a (loopback) proxy, the time limit,
// and whether a failed call had an answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lib/base/strings.h"
#include "lib/http/client/client.h"
#include "node/http_post.h"
#include "node/node.h"
#include "tests/support/loopback_listener.h"

namespace {

struct EnvCase {
  const char* name;
  const char* http_proxy;
  const char* HTTP_PROXY;
  const char* https_proxy;
  const char* url;
  const char* want;
};

class ProxyEnv : public ::testing::Test {
 protected:
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  static void Clear() {
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) unsetenv(v);
  }
  static void Set(const char* name, const char* value) {
    if (value != nullptr) setenv(name, value, 1);
  }
};

TEST_F(ProxyEnv, ChoosesTheProxyByScheme) {
  const EnvCase cases[] = {
      {"none set", nullptr, nullptr, nullptr, "http://validator.example:8000/rpc/v1", ""},
      {"lower case", "proxy.example:3128", nullptr, nullptr, "http://validator.example/rpc", "http://proxy.example:3128"},
      {"upper case wins", "lower.example:1", "upper.example:2", nullptr, "http://validator.example/", "http://upper.example:2"},
      {"https uses its own", "plain.example:1", nullptr, "https://tls.example:2", "https://validator.example/",
       "https://tls.example:2"},
      {"https without its own", "plain.example:1", nullptr, nullptr, "https://validator.example/", ""},
      {"loopback never proxied", "proxy.example:1", nullptr, nullptr, "http://127.0.0.1:8000/rpc/v1", ""},
      {"loopback range", "proxy.example:1", nullptr, nullptr, "http://127.8.9.10:8000/", ""},
      {"localhost never proxied", "proxy.example:1", nullptr, nullptr, "http://LocalHost:8000/", ""},
      {"ipv6 loopback", "proxy.example:1", nullptr, nullptr, "http://[::1]:8000/", ""},
      {"ipv4 loopback in ipv6 form", "proxy.example:1", nullptr, nullptr, "http://[::ffff:127.0.0.1]:8000/", ""},
      {"other ipv4 in ipv6 form", "proxy.example:1", nullptr, nullptr, "http://[::ffff:10.0.0.1]:8000/",
       "http://proxy.example:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    Set("http_proxy", c.http_proxy);
    Set("HTTP_PROXY", c.HTTP_PROXY);
    Set("https_proxy", c.https_proxy);
    EXPECT_EQ(node::ProxyFor(c.url), c.want);
  }
}

// A one-shot HTTP proxy on loopback that records the request head it gets
// and answers with a fixed JSON body.
class RecordingProxy {
 public:
  RecordingProxy() {
    fd_ = testing_support::ListenOnLoopback(port_, 1);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RecordingProxy() {
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  const std::string& head() const { return head_; }

 private:
  void Serve() {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    while (head_.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      head_.append(buf, static_cast<size_t>(n));
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"ok\":true}";
    (void)!write(c, answer.data(), answer.size());
    close(c);
  }
  int fd_ = -1;
  int port_ = 0;
  std::string head_;
  std::thread thread_;
};

TEST_F(ProxyEnv, PostGoesThroughTheProxyFromTheEnvironment) {
  RecordingProxy proxy;
  const std::string proxy_addr = "127.0.0.1:" + std::to_string(proxy.port());
  setenv("HTTP_PROXY", proxy_addr.c_str(), 1);
  // The target name is never resolved: the proxy answers for it.
  http::Client client;
  auto post = node::httpPost(client, "http://validator.invalid:8000/rpc/v1", "{}", std::chrono::seconds(5));
  ASSERT_TRUE(post.body.Ok()) << post.body.Err().Text();
  EXPECT_EQ(*post.body, "{\"ok\":true}");
  EXPECT_EQ(proxy.head().substr(0, proxy.head().find("\r\n")), "POST http://validator.invalid:8000/rpc/v1 HTTP/1.1");
}

TEST_F(ProxyEnv, NoProxyListBypassesTheProxy) {
  const struct {
    const char* no_proxy;
    const char* url;
    bool proxied;
  } cases[] = {
      {"*", "http://validator.example/", false},
      {"validator.example", "http://validator.example/", false},
      {"example", "http://validator.example/", false},
      {"example", "http://notexample/", true},
      {".example", "http://example/", true},
      {".example", "http://a.example/", false},
      {"*.example", "http://a.example/", false},
      {"validator.example:9000", "http://validator.example:8000/", true},
      {"validator.example:8000", "http://validator.example:8000/", false},
      {"10.0.0.0/8", "http://10.2.3.4:8000/", false},
      {"10.0.0.0/8", "http://11.2.3.4:8000/", true},
      {" other.example , VALIDATOR.example ", "http://validator.example/", false},
      // A port without a host names no host, not every host (nor one whose
      // name ends in a dot).
      {":8000", "http://validator.example.:8000/", true},
      {":8000,validator.example", "http://validator.example:8000/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.no_proxy) + " / " + c.url);
    setenv("HTTP_PROXY", "proxy.example:3128", 1);
    setenv("NO_PROXY", c.no_proxy, 1);
    EXPECT_EQ(node::ProxyFor(c.url), c.proxied ? "http://proxy.example:3128" : "");
  }
}

// A proxy URL may carry a password; where an error names the proxy, only
// its scheme, host and port are shown.
TEST(HttpPost, ProxyShownWithoutUserInformation) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"http://proxy.example:3128", "http://proxy.example:3128"},
      {"http://user:PASSWORD@proxy.example:3128", "http://proxy.example:3128"},
      {"http://user@proxy.example", "http://proxy.example"},
      {"https://us%40er:p@ss:w@proxy.example:8443/path?q=a@b#f@g", "https://proxy.example:8443/path?q=a@b#f@g"},
      {"http://proxy.example/x@y", "http://proxy.example/x@y"},
      {"user:pw@proxy.example:1", "proxy.example:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(node::WithoutUserInfo(c.url), c.shown) << c.url;
}

TEST(HttpPost, MalformedUrlAndUnsupportedScheme) {
  http::Client client;
  auto bad = node::httpPost(client, "ftp://127.0.0.1/x", "{}", std::chrono::seconds(2));
  ASSERT_FALSE(bad.body.Ok());
  EXPECT_EQ(bad.body.Err().Text(), "Post \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
  EXPECT_FALSE(bad.answered);
}

// A loopback validator that answers each connection, in turn, with a script
// of its own; a script that goes silent waits until the test is over.
class ScriptedValidator {
 public:
  using Script = std::function<void(int fd, const std::atomic<bool>& done)>;
  explicit ScriptedValidator(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
    fd_ = testing_support::ListenOnLoopback(port_, 4);
    thread_ = std::thread([this] {
      for (const Script& script : scripts_) {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ReadRequest(c);
        script(c, done_);
        ++ended_;
        close(c);
      }
    });
  }
  ~ScriptedValidator() {
    done_ = true;
    done_.notify_all();
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Scripts that have run to their end, each before its connection closes.
  std::size_t ScriptsEnded() const { return ended_; }

  static void Send(int fd, std::string_view data) { (void)!::send(fd, data.data(), data.size(), MSG_NOSIGNAL); }
  // Holds the connection, saying nothing, until the validator is done.
  static void Silence(const std::atomic<bool>& done) { done.wait(false); }

 private:
  // The head and a Content-Length body, or whatever came before the peer left.
  static void ReadRequest(int fd) {
    std::string got;
    char buf[4096];
    for (;;) {
      const std::size_t end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t want = end + 4;
        if (const std::size_t cl = got.find("Content-Length: "); cl < end) want += std::stoul(got.substr(cl + 16));
        if (got.size() >= want) return;
      }
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }

  std::vector<Script> scripts_;
  std::atomic<bool> done_{false};
  std::atomic<std::size_t> ended_{0};
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A redirect's URL may carry a password; the error that names it shows
// "***" in its place.
TEST(HttpPost, APasswordInARedirectIsNotShown) {
  const struct {
    const char* location;
    const char* shown;
  } cases[] = {
      {"http://user:secret@127.0.0.1:1/x", "http://user:***@127.0.0.1:1/x"},
      {"http://:secret@127.0.0.1:1/x@y", "http://:***@127.0.0.1:1/x@y"},
      {"http://user@127.0.0.1:1/x", "http://user@127.0.0.1:1/x"},
      {"http://127.0.0.1:1/a:b@c", "http://127.0.0.1:1/a:b@c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    const std::string answer = std::string("HTTP/1.1 307 Temporary Redirect\r\nLocation: ") + c.location +
                               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ScriptedValidator v({[&](int fd, const std::atomic<bool>&) { ScriptedValidator::Send(fd, answer); }});
    http::Client client;
    auto got = node::httpPost(client, v.Url("/rpc"), "{}", std::chrono::seconds(5));
    ASSERT_FALSE(got.body.Ok());
    const std::string text = got.body.Err().Text();
    EXPECT_TRUE(base::StartsWith(text, std::string("Post \"") + c.shown + "\": ")) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos);
  }
}

// What the claim loop learns of a call: whether an answer came back. A
// JSON-RPC error or an answer that does not decode did; a connection
// closed before any answer did not.
TEST(Claim, SaysWhetherAnAnswerCame) {
  using V = ScriptedValidator;
  const auto answer = [](std::string body) {
    return [body](int fd, const std::atomic<bool>&) {
      V::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    };
  };
  const struct {
    const char* name;
    V::Script script;
    bool ok;
    bool answered;
  } cases[] = {
      {"a claim", answer(R"({"result":{"amount":"5","data":"","nextClaimSeconds":60}})"), true, true},
      {"a JSON-RPC error", answer(R"({"error":"denied"})"), false, true},
      {"an answer that does not decode", answer("{"), false, true},
      {"a connection closed unanswered", [](int, const std::atomic<bool>&) {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    V validator({c.script});
    node::Config config;
    node::Node n(config);
    http::Client client;
    const node::ClaimOutcome got =
        n.Claim(client, validator.Url("/rpc/v1"), "0x00000000000000000000000000000000000000aa");
    EXPECT_EQ(got.response.Ok(), c.ok) << (got.response ? "" : got.response.Err().Text());
    EXPECT_EQ(got.answered, c.answered);
  }
}

// The limit covers the whole call, redirects and a body that keeps coming
// included; a short limit shows it where the node's claims use 10 seconds.
TEST(HttpPost, TheLimitEndsTheCallWithTheTextOfWhereItStood) {
  using namespace std::chrono_literals;
  using V = ScriptedValidator;
  constexpr auto kLimit = 200ms;
  const std::string kHeadersTimeout = "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
  const std::string kBodyTimeout = "context deadline exceeded (Client.Timeout or context cancellation while reading body)";
  const auto silent = [](int, const std::atomic<bool>& done) { V::Silence(done); };
  const struct {
    const char* name;
    std::vector<V::Script> scripts;
    std::string path_in_error;  // "" when the text names no URL
    std::string text;
  } cases[] = {
      {"no answer", {silent}, "/rpc/v1", kHeadersTimeout},
      {"half a head",
       {[](int fd, const std::atomic<bool>& done) {
         V::Send(fd, "HTTP/1.1 200 OK\r\nContent-Le");
         V::Silence(done);
       }},
       "/rpc/v1", kHeadersTimeout},
      // Every piece comes well within the limit; together they do not.
      {"a body trickled past the limit",
       {[](int fd, const std::atomic<bool>& done) {
         V::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n");
         for (int i = 0; i < 200 && !done; ++i) {
           V::Send(fd, "x");
           std::this_thread::sleep_for(20ms);
         }
       }},
       "", kBodyTimeout},
      {"a redirect to a target that never answers",
       {[](int fd, const std::atomic<bool>&) {
          V::Send(fd, "HTTP/1.1 307 Temporary Redirect\r\nLocation: /moved\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        },
        silent},
       "/moved", kHeadersTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    V validator(c.scripts);
    http::Client client;
    const auto started = std::chrono::steady_clock::now();
    auto post = node::httpPost(client, validator.Url("/rpc/v1"), "{}", kLimit);
    const auto took = std::chrono::steady_clock::now() - started;
    // The validator was still at its last script (the trickle alone takes
    // 4 s): the call did not wait for it to end.
    EXPECT_LT(validator.ScriptsEnded(), c.scripts.size());
    ASSERT_FALSE(post.body.Ok());
    const std::string want =
        c.path_in_error.empty() ? c.text : "Post \"" + validator.Url(c.path_in_error) + "\": " + c.text;
    EXPECT_EQ(post.body.Err().Text(), want);
    // No whole answer came: a deadline passed shows no round trip.
    EXPECT_FALSE(post.answered);
    EXPECT_GE(took, kLimit);
  }
}

}  // namespace
