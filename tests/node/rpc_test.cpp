// The JSON-RPC client below the claim loop: which proxy a URL goes through,
// and a request that really travels through a (loopback) proxy.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "node/http_post.h"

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
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 1);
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
  auto body = node::httpPost("http://validator.invalid:8000/rpc/v1", "{}", std::chrono::seconds(5));
  ASSERT_TRUE(body.Ok()) << body.Err().Text();
  EXPECT_EQ(*body, "{\"ok\":true}");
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
  auto bad = node::httpPost("ftp://127.0.0.1/x", "{}", std::chrono::seconds(2));
  ASSERT_FALSE(bad.Ok());
  EXPECT_EQ(bad.Err().Text(), "Post \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
}

}  // namespace
