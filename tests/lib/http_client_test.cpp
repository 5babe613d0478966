// The HTTP client: reading answers from bytes cut anywhere, URLs and
// redirect targets, and exchanges with a scripted loopback server (reuse of
// connections, the deadline, a body the caller stops, the network's causes).
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/http/client/client.h"
#include "lib/http/client/client_answer.h"
#include "lib/http/client/client_url.h"
#include "tests/support/loopback_listener.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- answers from raw bytes

struct Read {
  std::string head;  // "status|field=value;..." of the final answer
  std::string body;
  std::string error;
  bool reusable = false;
};

// Feeds `raw` in pieces of `piece` bytes, then the end of the connection
// when `eof`.
Read ReadAnswer(const std::string& raw, std::size_t piece, bool eof) {
  Read r;
  http::AnswerReader reader({[&r](const http::AnswerHead& h) {
                               r.head = std::to_string(h.status) + "|";
                               for (const auto& [k, v] : h.fields) r.head += k + "=" + v + ";";
                               return base::Error();
                             },
                             [&r](std::string_view b) {
                               r.body.append(b);
                               return base::Error();
                             }});
  base::Error err;
  for (std::size_t at = 0; at < raw.size() && !err; at += piece) err = reader.Feed(std::string_view(raw).substr(at, piece));
  if (!err && eof) err = reader.Eof();
  if (!err && !reader.Done()) err = base::Error("(not done)");
  r.error = err.Text();
  r.reusable = reader.Reusable();
  return r;
}

struct AnswerCase {
  const char* name;
  std::string raw;
  bool eof;  // the connection ends after the bytes
  Read want;
};

TEST(AnswerReader, Table) {
  const AnswerCase cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, {"200|Content-Length=5;", "hello", "", true}},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n1\r\n!\r\n0\r\nT: v\r\n\r\n", false,
       {"200|Transfer-Encoding=chunked;", "hello!", "", true}},
      {"interim answers are passed over",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n{}",
       false, {"404|Content-Length=2;", "{}", "", true}},
      {"body to the end of the connection", "HTTP/1.0 200 OK\r\n\r\nall of it", true, {"200|", "all of it", "", false}},
      {"connection close", "HTTP/1.1 500 Oops\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", false,
       {"500|Connection=close;Content-Length=0;", "", "", false}},
      {"no status without body", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", false,
       {"204|Content-Length=9;", "", "", true}},
      {"bytes after the answer", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nxy", false,
       {"200|Content-Length=1;", "x", "", false}},
      {"nothing at all", "", true, {"", "", "EOF", false}},
      {"cut in the head", "HTTP/1.1 200 OK\r\nContent-Le", true, {"", "", "unexpected EOF", false}},
      {"cut in the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true,
       {"200|Content-Length=10;", "abc", "unexpected EOF", false}},
      {"cut in a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true,
       {"200|Transfer-Encoding=chunked;", "ab", "unexpected EOF", false}},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
       {"200|Transfer-Encoding=chunked;", "", "malformed chunked encoding", false}},
      {"not http", "GARBAGE\r\n\r\n", false, {"", "", "malformed HTTP response \"GARBAGE\"", false}},
      {"bad status code", "HTTP/1.1 2x0 OK\r\n\r\n", false, {"", "", "malformed HTTP response \"HTTP/1.1 2x0 OK\"", false}},
      {"bad header line", "HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n", false, {"", "", "malformed MIME header line", false}},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nx", false,
       {"", "", "bad Content-Length", false}},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {c.raw.size() + 1, std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      Read got = ReadAnswer(c.raw, piece, c.eof);
      EXPECT_EQ(got.error, c.want.error);
      if (c.want.error.empty() || !c.want.head.empty()) {
        EXPECT_EQ(got.head, c.want.head);
      }
      EXPECT_EQ(got.body, c.want.body);
      EXPECT_EQ(got.reusable, c.want.reusable);
    }
  }
}

TEST(AnswerReader, HeadersOverTheLimitAreRefused) {
  http::AnswerReader reader({nullptr, nullptr}, false, 1024);
  base::Error err = reader.Feed("HTTP/1.1 200 OK\r\nX: " + std::string(2000, 'a') + "\r\n\r\n");
  EXPECT_EQ(err.Text(), "net/http: server response headers exceeded 1024 bytes; aborted");
}

TEST(AnswerReader, ACallbackErrorStopsTheReadingUnchanged) {
  http::AnswerReader reader({nullptr, [](std::string_view) { return base::Error("enough"); }});
  base::Error err = reader.Feed("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(err.Text(), "enough");
  EXPECT_TRUE(reader.CallbackFailed());
  EXPECT_FALSE(reader.Reusable());
}

// ---- URLs

TEST(ClientUrl, Parse) {
  auto u = http::ParseUrl("HTTPS://user:pw@[::1]:8443/a/b?c=d#frag");
  ASSERT_TRUE(u.Ok()) << u.Err().Text();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->userinfo, "user:pw");
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->HostPort(), "[::1]:8443");
  EXPECT_EQ(u->RequestTarget(), "/a/b?c=d");
  EXPECT_EQ(u->String(), "https://[::1]:8443/a/b?c=d");

  auto d = http::ParseUrl("http://validator.example");
  ASSERT_TRUE(d.Ok());
  EXPECT_EQ(d->HostPort(), "validator.example:80");
  EXPECT_EQ(d->HostHeader(), "validator.example");
  EXPECT_EQ(d->RequestTarget(), "/");

  EXPECT_EQ(http::ParseUrl("http://[::1/x").Err().Text(), "missing ']' in host");
  EXPECT_EQ(http::ParseUrl("http://h:8x/").Err().Text(), "invalid port \":8x\" after host");
  EXPECT_EQ(http::ParseUrl("http://h/\n").Err().Text(), "net/url: invalid control character in URL");
  EXPECT_EQ(http::ParseUrl(":8000/x").Err().Text(), "missing protocol scheme");
}

// What goes on the request line is one target whatever the URL holds: a
// redirect's Location of "/x HTTP/1.1 ignored" must not add words to it.
TEST(ClientUrl, TheTargetIsEncoded) {
  const struct {
    const char* url;
    const char* target;
  } cases[] = {
      {"http://h/x HTTP/1.1 ignored", "/x%20HTTP/1.1%20ignored"},
      {"http://h/a%2Fb%zz%4", "/a%2Fb%25zz%254"},
      {"http://h/caf\xc3\xa9/\"<>\\^`{|}", "/caf%C3%A9/%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"http://h/-._~!$&'()*+,;=:@/", "/-._~!$&'()*+,;=:@/"},
      {"http://h/p?a b&c=d?e/%41%", "/p?a%20b&c=d?e/%41%25"},
      {"http://h/p? ", "/p?%20"},
      {"http://h/a?b#c d", "/a?b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = http::ParseUrl(c.url);
    ASSERT_TRUE(u.Ok()) << u.Err().Text();
    EXPECT_EQ(u->RequestTarget(), c.target);
    EXPECT_EQ(u->String(), std::string("http://h") + c.target);
  }
}

TEST(ClientUrl, ResolveReference) {
  const auto base = *http::ParseUrl("http://u:p@h:8000/rpc/v1?q=1");
  const struct {
    const char* ref;
    const char* want;
  } cases[] = {
      {"https://other/x", "https://other/x"},
      {"//other:1/x", "http://other:1/x"},
      {"/moved", "http://u:p@h:8000/moved"},
      {"moved", "http://u:p@h:8000/rpc/moved"},
      {"../up?z", "http://u:p@h:8000/up?z"},
      {"./a/./b/../c", "http://u:p@h:8000/rpc/a/c"},
      {"?only", "http://u:p@h:8000/rpc/v1?only"},
      {"", "http://u:p@h:8000/rpc/v1?q=1"},
      {"/r#frag", "http://u:p@h:8000/r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto got = http::ResolveReference(base, c.ref);
    ASSERT_TRUE(got.Ok()) << got.Err().Text();
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_EQ(http::RedactUserinfo("http://user:secret@proxy:3128/x"), "http://proxy:3128/x");
  EXPECT_EQ(http::RedactUserinfo("proxy:3128"), "proxy:3128");
}

// ---- exchanges with a loopback server

// Accepts connections on a loopback port and runs `serve` for each on a
// thread of its own; counts connections.
class ScriptedServer {
 public:
  using Serve = std::function<void(int fd, int index)>;
  explicit ScriptedServer(Serve serve) : serve_(std::move(serve)) {
    fd_ = testing_support::ListenOnLoopback(port_, 16);
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard<std::mutex> lock(mu_);
        int index = accepted_++;
        workers_.emplace_back([this, c, index] {
          serve_(c, index);
          close(c);
        });
      }
    });
  }
  ~ScriptedServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    acceptor_.join();
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& w : workers_) w.join();
  }
  int accepted() {
    std::lock_guard<std::mutex> lock(mu_);
    return accepted_;
  }
  std::string Url(const std::string& path = "/rpc") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }

  // Reads one request (head and Content-Length body); "" when the connection ends.
  static std::string ReadRequest(int fd) {
    std::string got;
    char buf[4096];
    for (;;) {
      auto end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t want = end + 4;
        auto cl = got.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) want += std::stoul(got.substr(cl + 16));
        if (got.size() >= want) return got.substr(0, want);
      }
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return "";
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  static bool Write(int fd, const std::string& s) {
    return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }

 private:
  Serve serve_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  int accepted_ = 0;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

struct Got {
  http::ClientResult result;
  int status = 0;
  std::string body;
};

Got Post(http::Client& client, const std::string& url, std::chrono::milliseconds limit = 5000ms,
         std::size_t max_body = 1 << 20) {
  Got g;
  http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.body = "{}";
  g.result = client.Do(req, Clock::now() + limit,
                       {[&g](const http::AnswerHead& h) {
                          g.status = h.status;
                          return base::Error();
                        },
                        [&g, max_body](std::string_view b) {
                          if (g.body.size() + b.size() > max_body) return base::Error("body over the bound");
                          g.body.append(b);
                          return base::Error();
                        }});
  return g;
}

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

TEST(Client, KeepsOneConnectionFromRequestToRequest) {
  std::atomic<int> requests{0};
  ScriptedServer server([&](int fd, int) {
    while (!ScriptedServer::ReadRequest(fd).empty()) {
      ++requests;
      ScriptedServer::Write(fd, kOk);
    }
  });
  http::Client client;
  for (int i = 0; i < 3; ++i) {
    Got g = Post(client, server.Url());
    ASSERT_FALSE(g.result.error) << g.result.error.Text();
    EXPECT_EQ(g.body, "ok");
  }
  EXPECT_EQ(requests.load(), 3);
  EXPECT_EQ(server.accepted(), 1);
}

// How long after its answer the server saw the client close the connection.
class CloseWatch {
 public:
  ScriptedServer::Serve Serve() {
    return [this](int fd, int) {
      if (ScriptedServer::ReadRequest(fd).empty()) return;
      // Taken before the answer goes out: the client's idle time cannot
      // start earlier, however late this thread runs again after the write.
      const auto answered = Clock::now();
      ScriptedServer::Write(fd, kOk);
      ScriptedServer::ReadRequest(fd);  // returns when the client closes
      std::lock_guard<std::mutex> lock(mu_);
      closed_after_ = Clock::now() - answered;
    };
  }
  bool Closed() {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_after_.has_value();
  }
  Clock::duration ClosedAfter() {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_after_.value_or(Clock::duration::max());
  }

 private:
  std::mutex mu_;
  std::optional<Clock::duration> closed_after_;
};

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 3000ms) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(5ms)) {
    if (done()) return true;
  }
  return done();
}

TEST(Client, IdleConnectionsAreClosedAfterTheirTimeout) {
  CloseWatch watch;
  ScriptedServer server(watch.Serve());
  http::Client::Options o;
  o.idle_timeout = 200ms;
  http::Client client(o);
  ASSERT_FALSE(Post(client, server.Url()).result.error);
  ASSERT_TRUE(WaitFor([&] { return watch.Closed(); }));
  EXPECT_GE(watch.ClosedAfter(), 200ms);
  EXPECT_LT(watch.ClosedAfter(), 2s);
}

TEST(Client, IdleConnectionsOverTheLimitAreClosedOldestFirst) {
  CloseWatch first, second;
  ScriptedServer a(first.Serve()), b(second.Serve());
  http::Client::Options o;
  o.max_idle = 1;
  http::Client client(o);
  ASSERT_FALSE(Post(client, a.Url()).result.error);
  ASSERT_FALSE(Post(client, b.Url()).result.error);
  EXPECT_TRUE(WaitFor([&] { return first.Closed(); }));
  EXPECT_FALSE(second.Closed());
}

TEST(Client, ConnectionsTheServerEndsAreNotReused) {
  const struct {
    const char* name;
    std::function<void(int)> after_answer;
    std::string answer;
  } cases[] = {
      {"Connection: close", [](int) {}, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"},
      // Closed while idle, without a word: the next request needs a new one.
      {"closed while idle", [](int fd) { shutdown(fd, SHUT_RDWR); }, kOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> ended{0};
    ScriptedServer server([&](int fd, int) {
      if (ScriptedServer::ReadRequest(fd).empty()) return;
      ScriptedServer::Write(fd, c.answer);
      c.after_answer(fd);
      ++ended;
    });
    http::Client client;
    for (int i = 0; i < 2; ++i) {
      Got g = Post(client, server.Url());
      ASSERT_FALSE(g.result.error) << g.result.error.Text();
      EXPECT_EQ(g.body, "ok");
      // The close has reached the client before its next request. (One that
      // crosses a request already sent is that request's failure: it may
      // have been acted on, so it is not sent again.)
      ASSERT_TRUE(WaitFor([&] { return ended == i + 1; }));
    }
    EXPECT_EQ(server.accepted(), 2);
  }
}

TEST(Client, ARequestThatWentOutIsNotSentAgain) {
  // The server takes the second request on the kept connection and closes
  // it without an answer. It may have acted on the request, so the client
  // reports the failure rather than send it again on a new connection; the
  // request after it gets a new one.
  std::atomic<int> requests{0};
  ScriptedServer server([&](int fd, int index) {
    if (ScriptedServer::ReadRequest(fd).empty()) return;
    ++requests;
    if (index == 0) {
      ScriptedServer::Write(fd, kOk);
      if (!ScriptedServer::ReadRequest(fd).empty()) ++requests;
      return;  // closes without answering
    }
    ScriptedServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nnew");
  });
  http::Client client;
  EXPECT_EQ(Post(client, server.Url()).body, "ok");
  EXPECT_EQ(Post(client, server.Url()).result.error.Text(), "EOF");
  EXPECT_EQ(requests.load(), 2);
  EXPECT_EQ(server.accepted(), 1);
  Got g = Post(client, server.Url());
  ASSERT_FALSE(g.result.error) << g.result.error.Text();
  EXPECT_EQ(g.body, "new");
  EXPECT_EQ(requests.load(), 3);
  EXPECT_EQ(server.accepted(), 2);
}

TEST(Client, TheDeadlineCoversTheHeadAndTheBody) {
  const struct {
    const char* name;
    std::string sent;  // before the server goes silent
    bool head_done;
  } cases[] = {
      {"no answer", "", false},
      {"half a head", "HTTP/1.1 200 OK\r\nContent-Le", false},
      {"half a body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"result\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](int fd, int) {
      ScriptedServer::ReadRequest(fd);
      ScriptedServer::Write(fd, c.sent);
      // Silent until the client gives up and closes the connection.
      EXPECT_EQ(ScriptedServer::ReadRequest(fd), "");
    });
    http::Client client;
    auto started = Clock::now();
    Got g = Post(client, server.Url(), 300ms);
    auto took = Clock::now() - started;
    EXPECT_TRUE(g.result.timed_out);
    EXPECT_EQ(g.result.head_done, c.head_done);
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
  }
}

TEST(Client, ABodyTheCallerStopsIsNotReadOn) {
  std::atomic<std::size_t> sent{0};
  std::promise<void> stopped;  // the server's writing has ended
  ScriptedServer server([&](int fd, int) {
    ScriptedServer::ReadRequest(fd);
    ScriptedServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n");
    std::string piece(64 * 1024, 'x');
    while (sent < (std::size_t{1} << 30) && ScriptedServer::Write(fd, piece)) sent += piece.size();
    stopped.set_value();
  });
  http::Client client;
  Got g = Post(client, server.Url(), 10s, 1 << 20);
  EXPECT_EQ(g.result.error.Text(), "body over the bound");
  EXPECT_TRUE(g.result.callback_failed);
  EXPECT_LE(g.body.size(), std::size_t{1} << 20);
  // The connection is dropped: the server's writes fail long before a
  // gigabyte. (A client that kept it open unread would leave the server
  // blocked, and the wait would end without it.)
  ASSERT_EQ(stopped.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_LT(sent.load(), std::size_t{64} << 20);
}

TEST(Client, AChunkedAnswerInSmallWrites) {
  ScriptedServer server([&](int fd, int) {
    ScriptedServer::ReadRequest(fd);
    const std::string raw =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n{\"a\"\r\n3\r\n:1}\r\n0\r\n\r\n";
    for (char ch : raw) {
      ScriptedServer::Write(fd, std::string(1, ch));
      std::this_thread::sleep_for(1ms);
    }
    ScriptedServer::ReadRequest(fd);
  });
  http::Client client;
  Got g = Post(client, server.Url());
  ASSERT_FALSE(g.result.error) << g.result.error.Text();
  EXPECT_EQ(g.body, "{\"a\":1}");
}

TEST(Client, AnHttpTargetThroughAProxy) {
  std::promise<std::string> head;
  ScriptedServer proxy([&](int fd, int) {
    head.set_value(ScriptedServer::ReadRequest(fd));
    ScriptedServer::Write(fd, kOk);
  });
  http::Client client;
  http::ClientRequest req;
  req.method = "POST";
  req.url = "http://validator.invalid:8000/rpc/v1?x=1";
  req.body = "{}";
  req.headers = {{"Accept-Encoding", "gzip"}};
  req.proxy = "http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.port());
  http::ClientResult r = client.Do(req, Clock::now() + 5s, {});
  ASSERT_FALSE(r.error) << r.error.Text();
  // The target is never looked up here: the proxy gets the whole URL.
  EXPECT_EQ(head.get_future().get(),
            "POST http://validator.invalid:8000/rpc/v1?x=1 HTTP/1.1\r\n"
            "Host: validator.invalid:8000\r\n"
            "User-Agent: Go-http-client/1.1\r\n"
            "Content-Length: 2\r\n"
            "Proxy-Authorization: Basic dXNlcjpwQHNz\r\n"  // user:p@ss
            "Accept-Encoding: gzip\r\n\r\n{}");
}

// The proxy URL's "user:password" goes out as Basic credentials: its escapes
// decoded, a "%" that begins none kept as it is, a "+" never a blank. An
// https target carries them on the CONNECT that opens its tunnel, whose
// refusal is the proxy's reason phrase.
TEST(Client, TheProxyCredentials) {
  const struct {
    std::string userinfo;
    std::string basic;  // the base64 of the bytes meant, padded
  } cases[] = {
      {"user:p%40ss", "dXNlcjpwQHNz"},                              // user:p@ss
      {"j%C3%BCrgen:p%C3%A4ss", "asO8cmdlbjpww6Rzcw=="},            // jürgen:päss
      {"j\xc3\xbcrgen:p\xc3\xa4ss", "asO8cmdlbjpww6Rzcw=="},        // the same, unescaped
      {"user:100%", "dXNlcjoxMDAl"},                                // user:100%
      {"user:%zz%4", "dXNlcjolenolNA=="},                           // user:%zz%4
      {"a:b+c%2Bd", "YTpiK2MrZA=="},                                // a:b+c+d
      {"u%3Aser:pw", "dTpzZXI6cHc="},                               // u:ser:pw
      {"u:%00", "dToA"},                                            // u:, a zero byte
      {"user", "dXNlcg=="},
      {"user:", "dXNlcjo="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.userinfo);
    const std::string line = "Proxy-Authorization: Basic " + c.basic + "\r\n";
    std::vector<std::string> targets = {"http://validator.invalid:8000/rpc"};
    if (http::Client::HasTls()) targets.emplace_back("https://validator.invalid/rpc");
    for (const auto& target : targets) {
      SCOPED_TRACE(target);
      std::promise<std::string> head;
      ScriptedServer proxy([&](int fd, int) {
        head.set_value(ScriptedServer::ReadRequest(fd));
        ScriptedServer::Write(fd, target.starts_with("https:")
                                      ? "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"
                                      : kOk);
      });
      http::Client client;
      http::ClientRequest req;
      req.url = target;
      req.proxy = "http://" + c.userinfo + "@127.0.0.1:" + std::to_string(proxy.port());
      http::ClientResult r = client.Do(req, Clock::now() + 5s, {});
      const std::string got = head.get_future().get();
      if (target.starts_with("https:")) {
        EXPECT_EQ(r.error.Text(), "Proxy Authentication Required");
        EXPECT_EQ(got, "CONNECT validator.invalid:443 HTTP/1.1\r\nHost: validator.invalid:443\r\n"
                       "User-Agent: Go-http-client/1.1\r\n" + line + "\r\n");
      } else {
        EXPECT_FALSE(r.error) << r.error.Text();
        EXPECT_EQ(got, "GET http://validator.invalid:8000/rpc HTTP/1.1\r\nHost: validator.invalid:8000\r\n"
                       "User-Agent: Go-http-client/1.1\r\n" + line + "\r\n");
      }
    }
  }
}

TEST(Client, NetworkCausesReadLikeGos) {
  http::Client client;
  int port;
  {
    ScriptedServer gone([](int, int) {});
    port = gone.port();
  }
  Got refused = Post(client, "http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_EQ(refused.result.error.Text(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");

  ScriptedServer closes([](int fd, int) { ScriptedServer::ReadRequest(fd); });
  EXPECT_EQ(Post(client, closes.Url()).result.error.Text(), "EOF");

  // Reset in the middle of the body, once the client has its first bytes.
  std::promise<void> body_started;
  ScriptedServer resets([started = body_started.get_future().share()](int fd, int) {
    ScriptedServer::ReadRequest(fd);
    ScriptedServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nab");
    EXPECT_EQ(started.wait_for(5s), std::future_status::ready);
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  });
  http::ClientRequest req;
  req.method = "POST";
  req.url = resets.Url();
  req.body = "{}";
  bool told = false;
  http::ClientResult reset = client.Do(req, Clock::now() + 5s,
                                       {nullptr, [&](std::string_view) {
                                          if (!std::exchange(told, true)) body_started.set_value();
                                          return base::Error();
                                        }});
  EXPECT_THAT(reset.error.Text(),
              testing::MatchesRegex(R"(read tcp 127\.0\.0\.1:[0-9]+->127\.0\.0\.1:[0-9]+: read: connection reset by peer)"));
  EXPECT_TRUE(reset.head_done);

  EXPECT_EQ(Post(client, "ftp://127.0.0.1/").result.error.Text(), "unsupported protocol scheme \"ftp\"");
  EXPECT_EQ(Post(client, "http:///x").result.error.Text(), "http: no Host in request URL");
}

}  // namespace
