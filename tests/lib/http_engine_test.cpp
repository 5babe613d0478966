// The engine over a real loopback socket: dispatch, framing, keep-alive and
// the answers to requests it cannot serve.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <thread>

#include "lib/http/server/engine.h"
#include "tests/support/background_server.h"
#include "tests/support/loopback_client.h"
#include "lib/http/server/url.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Response = bhttp::response<bhttp::string_body>;

// Drives the engine through real sockets with handwritten request text and checks what comes back.
// The EngineTest cases share one running engine, whose routes are the small handlers below; the
// EngineListen cases build their own, and those that serve follow the order register, Bind, Serve
// on a thread, Stop, join. In the shared engine a request passes this layer, then Gate, then the
// handler for its method and path. The X-Layer header shows the client whether the layers ran, and
// it is set before Next because the handler may already send the head.
http::Task Marker(http::Context& ctx) {
  ctx.Writer().Header().set("X-Layer", "ran");
  co_await ctx.Next();
}

// Test handlers drop their writes' errors: the writer keeps them, and the
// tests look at what reached the client.
http::Task Status(http::Context& ctx) { co_await ctx.JSON(200, "{\"ok\":true}"); }

// Sets a status and writes no body, for which Dispatch expects Content-Length 0. The co_return is
// what makes this function a coroutine; without it nothing would produce the Task.
http::Task Empty(http::Context& ctx) {
  ctx.Writer().WriteHeader(202);
  co_return;
}

// Echoes what the engine made of the target: the path arrives decoded, the query as sent.
// "/a%20b?q=%20" comes back as "static:/a b?q=%20", and the question mark is there even when the
// query is empty.
http::Task Static(http::Context& ctx) {
  co_await ctx.Data(200, "text/plain", "static:" + ctx.Req().path + "?" + ctx.Req().raw_query);
}

// 10000 bytes in three writes: more than the writer keeps back.
http::Task Big(http::Context& ctx) {
  // No length is declared, so the engine has to choose the framing itself. Awaiting one write
  // before starting the next keeps the 8000 x's ahead of the 2000 y's.
  std::string part(4000, 'x');
  for (int i = 0; i < 2; ++i) co_await ctx.Writer().Write(part);
  co_await ctx.Writer().Write(std::string(2000, 'y'));
}

http::Task Sized(http::Context& ctx) {
  // The declared length has to equal the bytes written below; it is what lets a body of this size
  // go out without chunks.
  ctx.Writer().Header().set(bhttp::field::content_length, "10000");
  co_await ctx.Writer().Write(std::string(10000, 's'));
}

http::Task Echo(http::Context& ctx) {
  // The limit is 100 bytes, so a body of 101 takes the 413 branch. The result holds either a body
  // or an error, hence the check before it is dereferenced.
  auto body = co_await ctx.ReadBody(100);
  if (!body.Ok()) {
    co_await ctx.Data(413, "text/plain", body.Err().Text());
    co_return;
  }
  co_await ctx.Data(200, "text/plain", *body);
}

http::Task Gate(http::Context& ctx) {
  if (ctx.Req().Header("X-Stop") == "1") {
    ctx.Writer().WriteHeader(403);
    // Returning without Next is not enough to stop a request, since the chain goes on after such a
    // layer. Abort is what keeps the handler from running and adding to the 403.
    ctx.Abort();
    co_return;
  }
  co_await ctx.Next();
}

// A file of 4 MiB: more than a loopback socket takes at once, so sending it
// waits for the reader.
const std::string& FilePath() {
  // Built once, by whichever thread asks first: the handler runs on the serving thread and the
  // tests on their own, and C++ makes the others wait for the first. The process id keeps test
  // processes running side by side from writing the same file.
  static const std::string path = [] {
    std::string p = ::testing::TempDir() + "engine-file-" + std::to_string(::getpid());
    std::string content;
    // Running numbers rather than one repeated byte, so that a block sent twice, left out or taken
    // from the wrong offset shows up in the comparison. The last number may overshoot 4194304
    // bytes, and the resize trims it.
    for (int i = 0; content.size() < (4u << 20); ++i) content += std::to_string(i) + ",";
    content.resize(4u << 20);
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }();
  return path;
}

std::string FileContent() {
  std::ifstream in(FilePath(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Query "declare=N" sets Content-Length: N (none when absent); "prefix=1"
// writes a few bytes before the file; "skip=N" starts N bytes into it;
// "len=N" asks for N bytes of it (the rest of the file when absent).
http::Task File(http::Context& ctx) {
  const std::string q = ctx.Req().raw_query;
  // Gives -1 for an absent key, which no test passes as a value. The number ends at the first
  // character that is not a digit, so "declare=50&prefix=1" gives 50. The key is searched for as
  // plain text, so no key may be the tail of another.
  auto param = [&q](const std::string& key) -> long long {
    auto at = q.find(key + "=");
    return at == std::string::npos ? -1 : std::stoll(q.substr(at + key.size() + 1));
  };
  // The handler opens the descriptor and closes it itself, and may do so only after the write of
  // the file has been awaited, as the transfer reads from it until then.
  int fd = ::open(FilePath().c_str(), O_RDONLY | O_CLOEXEC);
  // The size repeats the 4 MiB that FilePath writes, and the two must change together. An absent
  // skip gives -1, which the max turns into a start at byte 0.
  const long long size = 4 << 20, skip = std::max(0LL, param("skip"));
  if (param("declare") >= 0) ctx.Writer().Header().set(bhttp::field::content_length, std::to_string(param("declare")));
  // These five bytes count towards the declared length, so a query with prefix=1 has to declare
  // the file's size plus 5.
  if (param("prefix") == 1) co_await ctx.Writer().Write("head:");
  // A short file leaves the body short; the connection deals with that.
  co_await ctx.Writer().Write(http::Body::File(fd, {skip, param("len") >= 0 ? param("len") : size - skip}));
  ::close(fd);
}

using Client = testing_support::LoopbackClient;

// The port and the server are static because the suite's set-up and tear-down are static too; one
// engine then serves the whole suite, while the tests open their own connections.
class EngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The engine serves until TearDownTestSuite stops it.
    auto engine = std::make_unique<http::Engine>();
    // Marker goes in before Gate, so that even a request Gate turns away with 403 carries X-Layer.
    engine->Use(Marker);
    engine->Use(Gate);
    engine->Handle("POST", "/api/node/status", Status);
    engine->Handle("POST", "/empty", Empty);
    engine->Handle("POST", "/big", Big);
    engine->Handle("POST", "/sized", Sized);
    engine->Handle("POST", "/echo", Echo);
    engine->Handle("GET", "/file", File);
    engine->Handle("HEAD", "/file", File);
    // Takes GET requests that no exact route claims. That is why GET /api/node/status reaches
    // Static though the path is registered for POST, and why the 404 rows in Dispatch use other
    // methods.
    engine->HandleAnyPath("GET", Static);
    engine->HandleAnyPath("HEAD", Static);
    // Hands the engine over to the server and fills in port_, which the tests need before they can
    // connect. An empty error text means success.
    ASSERT_EQ(server_.ServeOnLoopback(std::move(engine), port_).Text(), "");
  }
  static void TearDownTestSuite() { EXPECT_EQ(server_.Stop().Text(), ""); }
  static unsigned short port_;
  static testing_support::BackgroundServer server_;
};
unsigned short EngineTest::port_ = 0;
testing_support::BackgroundServer EngineTest::server_;

// The extra text must be whole header lines, each with its own line end. With an empty body no
// Content-Length is added, which lets a caller put one of its own into extra.
std::string Req(const std::string& method, const std::string& target, const std::string& extra = "",
                const std::string& body = "") {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: t\r\n" + extra;
  if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

// A path that matches a route but for one trailing slash gets 307, which makes the client repeat
// the same method and body. This holds just where that method has the route: PATCH with the slash
// gets 404. GET with the slash gets no redirect either, because the any-path handler takes it.
TEST_F(EngineTest, Dispatch) {
  struct Case {
    std::string request;
    unsigned status;
    std::string body;
    // False for the redirects, which are answered before the layers start. An unmatched request
    // does go through them, so a 404 carries X-Layer.
    bool layers_ran;
    std::string location;
  };
  const Case cases[] = {
      {Req("POST", "/api/node/status"), 200, "{\"ok\":true}", true, ""},
      {Req("POST", "/api/node/status?x=1", "", "ignored body"), 200, "{\"ok\":true}", true, ""},
      {Req("POST", "/api/node/statu%73"), 200, "{\"ok\":true}", true, ""},
      {Req("POST", "/api/node/status/"), 307, "", false, "/api/node/status"},
      {Req("POST", "/api/node/status/?a=b"), 307, "", false, "/api/node/status?a=b"},
      {Req("POST", "/api/node/status/", "X-Forwarded-Prefix: /proxy//a/../b/\r\n"), 307, "", false,
       "/proxy/b/api/node/status"},
      // A prefix must not make the redirect leave the host.
      {Req("POST", "/api/node/status/", "X-Forwarded-Prefix: //evil.example\r\n"), 307, "", false,
       "/evil.example/api/node/status"},
      {Req("POST", "/api/node/status//"), 404, "404 page not found", true, ""},
      {Req("POST", "/nope"), 404, "404 page not found", true, ""},
      {Req("POST", "/"), 404, "404 page not found", true, ""},
      {Req("OPTIONS", "/api/node/status"), 404, "404 page not found", true, ""},
      {Req("PUT", "/api/node/status"), 404, "404 page not found", true, ""},
      {Req("PATCH", "/api/node/status/"), 404, "404 page not found", true, ""},
      {Req("DELETE", "/x"), 404, "404 page not found", true, ""},
      {Req("BREW", "/x"), 404, "404 page not found", true, ""},
      {Req("GET", "/api/node/status"), 200, "static:/api/node/status?", true, ""},
      {Req("GET", "/api/node/status/"), 200, "static:/api/node/status/?", true, ""},
      {Req("GET", "/a%20b?q=%20"), 200, "static:/a b?q=%20", true, ""},
      {Req("GET", "http://host/abs?k=v"), 200, "static:/abs?k=v", true, ""},
      {Req("POST", "/empty"), 202, "", true, ""},
      {Req("POST", "/empty", "X-Stop: 1\r\n"), 403, "", true, ""},
      {Req("POST", "/nope", "X-Stop: 1\r\n"), 403, "", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Client client(port_);
    Response r = client.Roundtrip(c.request);
    EXPECT_EQ(r.result_int(), c.status);
    EXPECT_EQ(r.body(), c.body);
    EXPECT_EQ(r.count("X-Layer") == 1, c.layers_ran);
    EXPECT_EQ(std::string(r[bhttp::field::location]), c.location);
    EXPECT_EQ(r.count(bhttp::field::transfer_encoding), 0u);
    // Short answers are sent with their exact length, and an empty one says 0 rather than leaving
    // the header out; otherwise the client could not tell where the answer ends on a connection
    // that stays open.
    EXPECT_EQ(std::string(r[bhttp::field::content_length]), std::to_string(c.body.size()));
    if (c.status == 404 && c.body.size() > 0) {
      EXPECT_EQ(r[bhttp::field::content_type], "text/plain");
    }
    EXPECT_TRUE(r.keep_alive());
  }
}

TEST_F(EngineTest, HeadGetsHeadersOnly) {
  Client client(port_);
  Response get = client.Roundtrip(Req("GET", "/file"));
  // The flag tells the client that no body follows the head, whatever length the head names.
  Response head = client.Roundtrip(Req("HEAD", "/file"), true);
  EXPECT_EQ(head.result_int(), 200u);
  // Without declare the GET is chunked, so neither answer names a length and both lookups give an
  // empty value. FileBodies covers HEAD with a length.
  EXPECT_EQ(head[bhttp::field::content_length], get[bhttp::field::content_length]);
  // The next answer on the connection starts right after the head.
  EXPECT_EQ(client.Roundtrip(Req("POST", "/api/node/status")).body(), "{\"ok\":true}");
}

TEST_F(EngineTest, BodyFraming) {
  {
    Client client(port_);
    Response r = client.Roundtrip(Req("POST", "/big"));
    // Nothing declared the 10000 bytes in advance, and the head has to leave before the last of
    // them is written, so chunks mark the end.
    EXPECT_EQ(r[bhttp::field::transfer_encoding], "chunked");
    EXPECT_EQ(r.body(), std::string(8000, 'x') + std::string(2000, 'y'));
    Response sized = client.Roundtrip(Req("POST", "/sized"));
    EXPECT_EQ(sized[bhttp::field::content_length], "10000");
    EXPECT_EQ(sized.count(bhttp::field::transfer_encoding), 0u);
    EXPECT_EQ(sized.body(), std::string(10000, 's'));
  }
  {
    // HTTP/1.0 has no chunks: the close ends the body.
    Client client(port_);
    Response r = client.Roundtrip("POST /big HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(r.count(bhttp::field::transfer_encoding), 0u);
    EXPECT_EQ(r.body().size(), 10000u);
    // The client asked to keep the connection, but the close is the only end mark this body has,
    // so the request cannot be honoured.
    EXPECT_TRUE(client.Closed());
  }
}

TEST_F(EngineTest, KeepAliveAnswersInOrder) {
  Client client(port_);
  // Pipelined: three requests in one write.
  client.Send(Req("GET", "/one") + Req("POST", "/api/node/status", "", "abc") + Req("GET", "/three"));
  // The second request carries "abc", which its handler never reads. The engine has to skip those
  // three bytes, or it would take "abcGET" for the start of the third request.
  EXPECT_EQ(client.Read().body(), "static:/one?");
  EXPECT_EQ(client.Read().body(), "{\"ok\":true}");
  EXPECT_EQ(client.Read().body(), "static:/three?");
  Response last = client.Roundtrip(Req("GET", "/bye", "Connection: close\r\n"));
  EXPECT_EQ(last[bhttp::field::connection], "close");
  EXPECT_TRUE(client.Closed());
}

// In HTTP/1.0 the connection closes unless the client asks otherwise, and the answer then has to
// confirm it. Keeping it works here, unlike for /big, because the answer's length is known.
TEST_F(EngineTest, Http10) {
  {
    Client client(port_);
    Response r = client.Roundtrip("GET /a HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.version(), 10u);
    EXPECT_EQ(r.body(), "static:/a?");
    EXPECT_TRUE(client.Closed());
  }
  {
    Client client(port_);
    Response r = client.Roundtrip("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(r[bhttp::field::connection], "keep-alive");
    EXPECT_EQ(client.Roundtrip("GET /b HTTP/1.0\r\nConnection: keep-alive\r\n\r\n").body(), "static:/b?");
  }
}

// After a request that cannot be parsed nobody knows where the next one begins, so the connection
// closes after the answer, and each case needs a client of its own.
TEST_F(EngineTest, MalformedRequestsGet400AndClose) {
  const std::string cases[] = {
      "GARBAGE\r\n\r\n",
      "GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\n",  // no Host
      "POST /api/node/status HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: t\r\nBad Header\r\n\r\n",
      "GET a HTTP/1.1\r\nHost: t\r\n\r\n",  // neither origin nor absolute form
      "GET * HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: t\r\nHost: u\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: t u\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
  };
  for (const std::string& raw : cases) {
    SCOPED_TRACE(raw);
    Client client(port_);
    Response r = client.Roundtrip(raw);
    EXPECT_EQ(r.result_int(), 400u);
    EXPECT_TRUE(client.Closed());
  }
  Client client(port_);
  // A head of over 100000 bytes is well formed but too large, and so gets its own status instead
  // of 400.
  EXPECT_EQ(client.Roundtrip("GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(100000, 'a') + "\r\n\r\n").result_int(),
            431u);
  EXPECT_TRUE(client.Closed());
}

TEST_F(EngineTest, TransferCodingsOtherThanChunkedGet501AndClose) {
  // With "gzip, chunked" the end of the body could be found, but its content could not be decoded.
  // "xchunked" makes sure the name is compared whole and not by its ending. Chunked named twice is
  // malformed rather than unknown, and gets 400 in the test above.
  for (const char* coding : {"gzip", "identity", "chunked, identity", "gzip, chunked", "xchunked"}) {
    SCOPED_TRACE(coding);
    Client client(port_);
    Response r = client.Roundtrip(std::string("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: ") + coding +
                                  "\r\n\r\n0\r\n\r\n");
    EXPECT_EQ(r.result_int(), 501u);
    EXPECT_TRUE(client.Closed());
  }
  // Chunked on HTTP/1.0 is read, answered, and the connection closed even
  // though the client asked to keep it.
  Client client(port_);
  Response r = client.Roundtrip(
      "POST /echo HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(r.body(), "abc");
  EXPECT_TRUE(client.Closed());
}

// The asterisk means the server as a whole and not a resource, so no layer or route takes part. It
// is valid for OPTIONS alone: GET with it gets 400.
TEST_F(EngineTest, ServerAnswersOptionsStarItself) {
  Client client(port_);
  Response r = client.Roundtrip("OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(r.result_int(), 200u);
  EXPECT_EQ(r.count("X-Layer"), 0u);
  EXPECT_EQ(r[bhttp::field::content_length], "0");
  // The connection carries on.
  EXPECT_EQ(client.Roundtrip(Req("GET", "/next")).body(), "static:/next?");
}

TEST_F(EngineTest, EmptyLinesBeforeARequestAndLaterMinorVersions) {
  Client client(port_);
  // Three empty lines come first, the middle one ended by a bare line feed. They must be skipped
  // and not read as an empty request.
  client.Send("\r\n\n\r\n" + Req("GET", "/one"));
  EXPECT_EQ(client.Read().body(), "static:/one?");
  Response r = client.Roundtrip("GET /two HTTP/1.9\r\nHost: t\r\n\r\n");
  // Beast writes a version as major times ten plus minor, so 11 is HTTP/1.1: the engine answers
  // with the version it speaks, not the 1.9 it was asked in.
  EXPECT_EQ(r.version(), 11u);
  EXPECT_EQ(r.body(), "static:/two?");
}

TEST_F(EngineTest, UnreadBodiesAreDrained) {
  {
    Client client(port_);
    // A body of 300000 bytes is still read to its end and dropped, which leaves the connection
    // usable; the 3000000 further down are past the bound.
    EXPECT_EQ(client.Roundtrip(Req("POST", "/api/node/status", "", std::string(300000, 'b'))).result_int(), 200u);
    client.Send(
        "POST /nope HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
    EXPECT_EQ(client.Read().result_int(), 404u);
    EXPECT_EQ(client.Roundtrip(Req("GET", "/after")).body(), "static:/after?");
  }
  {
    // Past the bound the answer still comes, then the connection closes.
    Client client(port_);
    // Promises five million bytes and sends none, so an engine that waited for the body before
    // answering would never get to its 200.
    Response r = client.Roundtrip(Req("POST", "/api/node/status", "Content-Length: 5000000\r\n"));
    EXPECT_EQ(r.result_int(), 200u);
    EXPECT_EQ(r[bhttp::field::connection], "close");
    EXPECT_TRUE(client.Closed());
  }
  {
    // A client still sending a long body when the answer comes must get to
    // read that answer, not a reset.
    Client client(port_);
    // Closing a socket with received bytes still unread makes TCP send a reset, and that can wipe
    // out an answer the client has not read yet. The server therefore has to go on reading for a
    // while after it has answered.
    client.Send(Req("POST", "/api/node/status", "", std::string(3000000, 'b')));
    Response r = client.Read();
    EXPECT_EQ(r.result_int(), 200u);
    EXPECT_EQ(r.body(), "{\"ok\":true}");
    EXPECT_TRUE(client.Closed());
  }
}

TEST_F(EngineTest, FileBodies) {
  const std::string content = FileContent();
  const std::string size = std::to_string(content.size());
  struct Case {
    std::string query;
    std::string body;
    bool chunked;
  } cases[] = {
      {"declare=" + size, content, false},
      {"declare=" + std::to_string(content.size() - 1000) + "&skip=1000", content.substr(1000), false},
      {"declare=" + std::to_string(content.size() + 5) + "&prefix=1", "head:" + content, false},
      {"", content, true},  // no length: chunked, read through the ordinary path
      {"prefix=1", "head:" + content, true},
  };
  // One connection for the whole table, so a byte too many or too few in one answer spoils the
  // parsing of the next.
  Client client(port_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Response r = client.Roundtrip(Req("GET", "/file?" + c.query));
    EXPECT_EQ(r.result_int(), 200u);
    EXPECT_EQ(r.count(bhttp::field::transfer_encoding), c.chunked ? 1u : 0u);
    // Compared as a plain truth value, since EXPECT_EQ would print both 4 MiB strings on a
    // mismatch.
    EXPECT_TRUE(r.body() == c.body) << "body of " << r.body().size() << " bytes";
  }
  // The connection still serves after every kind of file body.
  EXPECT_EQ(client.Roundtrip(Req("GET", "/after")).body(), "static:/after?");
  // HEAD counts the file without sending it.
  Response head = client.Roundtrip(Req("HEAD", "/file?declare=" + size), true);
  EXPECT_EQ(head[bhttp::field::content_length], size);
  EXPECT_EQ(client.Roundtrip(Req("GET", "/after")).body(), "static:/after?");
}

TEST_F(EngineTest, FileEndingEarlyClosesTheConnection) {
  // The file is shorter than the length promised: the client gets what there
  // is and then the close, never a hang or the next answer's bytes as body.
  Client client(port_);
  const std::size_t size = FileContent().size();
  // The head promises 4194404 bytes and the file holds 4194304, so the last 100 can never come.
  // Padding them or starting another answer would pass wrong bytes off as file content.
  client.Send(Req("GET", "/file?declare=" + std::to_string(size + 100) + "&len=" + std::to_string(size + 100)));
  std::string got;
  char buf[65536];
  for (;;) {
    // Reads the raw socket, because an HTTP parser would report the short body as an error instead
    // of handing over what arrived.
    ssize_t n = ::recv(client.Native(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  auto body_at = got.find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos);
  // The 4 is the length of the blank line that ends the head. What remains has to be exactly the
  // file, with nothing after it.
  EXPECT_EQ(got.size() - body_at - 4, size);
  EXPECT_NE(got.find("Content-Length: " + std::to_string(size + 100)), std::string::npos);
}

TEST_F(EngineTest, ClientGoneWhileAFileIsSent) {
  for (int i = 0; i < 3; ++i) {
    Client gone(port_);
    gone.Send(Req("GET", "/file?declare=" + std::to_string(FileContent().size())));
    char some[1000];
    // Waiting for the first bytes makes sure the transfer has begun. With 4 MiB to send, it is
    // still under way when the client goes out of scope and closes.
    ASSERT_GT(::recv(gone.Native(), some, sizeof some, 0), 0);
    // Closing with unread bytes makes the kernel reset the connection.
  }
  Client client(port_);
  EXPECT_EQ(client.Roundtrip(Req("GET", "/after")).body(), "static:/after?");
}

TEST_F(EngineTest, ReadBody) {
  Client client(port_);
  EXPECT_EQ(client.Roundtrip(Req("POST", "/echo", "", "hello")).body(), "hello");
  // One byte over the limit that Echo sets. The error text reaches the client through the handler,
  // not through the engine.
  Response big = client.Roundtrip(Req("POST", "/echo", "", std::string(101, 'z')));
  EXPECT_EQ(big.result_int(), 413u);
  EXPECT_EQ(big.body(), "http: request body too large");
}

TEST(EngineListen, BindServeStop) {
  http::Engine engine;
  engine.Handle("GET", "/x", Static);
  // Port 0 lets the system choose a free port, and Bind returns the number chosen, which the
  // client needs.
  base::Result<uint16_t> port = engine.Bind("127.0.0.1:0");
  ASSERT_TRUE(port.Ok()) << port.Err().Text();
  EXPECT_NE(*port, 0);
  EXPECT_TRUE(engine.ListensOnLoopback());
  // Starts out as an error, so the check after the join passes only if Serve itself returned none.
  base::Error served = base::Error("not returned");
  // The test does not wait for this thread to reach Serve, so the port has to take connections
  // from Bind on.
  std::thread serving([&] { served = engine.Serve(); });
  Client client(*port);
  EXPECT_EQ(client.Roundtrip(Req("GET", "/x")).body(), "static:/x?");
  engine.Stop();
  // Serve returns once Stop has been called, and only after the join may this thread read what the
  // other one wrote to served.
  serving.join();
  EXPECT_FALSE(served) << served.Text();
  // Open connections were closed, and nothing listens any more.
  EXPECT_TRUE(client.Closed());
  asio::io_context io;
  tcp::socket probe(io);
  beast::error_code ec;
  probe.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), *port), ec);
  // Refused, rather than timed out or accepted, shows that the listening socket itself is gone.
  EXPECT_EQ(ec, asio::error::connection_refused);
}

// A layer marked as passing runs without the frame that lets the chain go on
// after a layer that returns without calling Next; ordinary layers around it,
// one of them never calling Next, must still see everything run in order.
TEST(EngineListen, PassingAndOrdinaryLayersRunInOrder) {
  std::string order;  // written on the serving thread, read after Stop
  // The layers copy note, but the copies all point to the same order string. It is declared before
  // the engine and so outlives the layers.
  auto note = [&order](const char* what) { order += what; };
  http::Engine engine;
  engine.Use(http::PassingLayer([note](http::Context& ctx) -> http::Task {
    note("P1<");
    co_await ctx.Next();
    note(">P1");
  }));
  // Its mark stands between P1's opening and P2's, with no closing mark of its own: this layer is
  // finished before the next one starts.
  engine.Use([note](http::Context&) -> http::Task {
    note(" skip ");  // returns without calling Next: the chain goes on after it
    co_return;
  });
  engine.Use(http::PassingLayer([note](http::Context& ctx) -> http::Task {
    note("P2<");
    co_await ctx.Next();
    note(">P2");
  }));
  engine.Use([note](http::Context& ctx) -> http::Task {
    note(" O<");
    co_await ctx.Next();
    note(">O ");
  });
  engine.Handle("GET", "/x", [note](http::Context& ctx) -> http::Task {
    note("handler");
    co_await ctx.Data(200, "text/plain", "x");
  });
  base::Result<uint16_t> port = engine.Bind("127.0.0.1:0");
  ASSERT_TRUE(port.Ok()) << port.Err().Text();
  std::thread serving([&] { (void)engine.Serve(); });
  {
    Client client(*port);
    EXPECT_EQ(client.Roundtrip(Req("GET", "/x")).body(), "x");
  }
  engine.Stop();
  // The closing marks may be written after the client already has its answer, so the string is
  // complete only once the serving thread has ended.
  serving.join();
  EXPECT_EQ(order, "P1< skip P2< O<handler>O >P2>P1");
}

TEST(EngineListen, EveryTicksOnTheServingThreadWhileItTurns) {
  http::Engine engine;
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> ticks;
  std::thread::id tick_thread;
  // The callback runs on the serving thread while the test counts from its own, so the mutex
  // guards the vector and the thread id.
  engine.Every(std::chrono::milliseconds(20), [&] {
    std::lock_guard lock(mu);
    ticks.push_back(std::chrono::steady_clock::now());
    tick_thread = std::this_thread::get_id();
  });
  // A handler that holds the serving thread, as one stuck on a lock would.
  engine.Handle("GET", "/block", [](http::Context& ctx) -> http::Task {
    // Sleeps the thread itself instead of suspending the coroutine, so nothing else on that thread
    // can run for 400 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    co_await ctx.Data(200, "text/plain", "done");
  });
  base::Result<uint16_t> port = engine.Bind("127.0.0.1:0");
  ASSERT_TRUE(port.Ok());
  std::thread::id serving_id;
  std::thread serving([&] {
    {
      std::lock_guard lock(mu);
      serving_id = std::this_thread::get_id();
    }
    (void)engine.Serve();
  });
  auto count = [&] {
    std::lock_guard lock(mu);
    return ticks.size();
  };
  // Waits at most about two seconds for three ticks, so that one surely lies before the blocking
  // request.
  for (int i = 0; i < 200 && count() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(count(), 3u);
  Client client(*port);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(client.Roundtrip(Req("GET", "/block")).body(), "done");
  const auto answered = std::chrono::steady_clock::now();
  const size_t after = count();
  // A gap can be measured only between two ticks, so the test waits for ticks after the answer
  // before it stops the engine.
  for (int i = 0; i < 200 && count() < after + 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  engine.Stop();
  serving.join();
  std::lock_guard lock(mu);
  EXPECT_EQ(tick_thread, serving_id);
  // While the handler held the thread, no tick came: the longest gap
  // between ticks spans the blocked request.
  std::chrono::steady_clock::duration longest{};
  for (size_t i = 1; i < ticks.size(); ++i) {
    // Picks the gaps that overlap the request. With a tick at 60 ms, a block from 65 to 465 and
    // the next tick at 466, the gap is 406; the 350 asked for below leaves room for timing noise.
    if (ticks[i - 1] < answered && ticks[i] > asked) longest = std::max(longest, ticks[i] - ticks[i - 1]);
  }
  EXPECT_GE(longest, std::chrono::milliseconds(350));
}

TEST(EngineListen, LoopbackAddresses) {
  const struct {
    const char* address;
    bool loopback;
  } cases[] = {{"127.0.0.1:0", true}, {"localhost:0", true}, {":0", false}, {"0.0.0.0:0", false}};
  for (const auto& c : cases) {
    http::Engine engine;
    ASSERT_TRUE(engine.Bind(c.address).Ok()) << c.address;
    EXPECT_EQ(engine.ListensOnLoopback(), c.loopback) << c.address;
  }
}

TEST(EngineListen, Errors) {
  asio::io_context io;
  // Binds and listens on a port the system picks and holds it until the end of the test, so the
  // address below is certain to be in use.
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string busy = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  http::Engine engine;
  EXPECT_EQ(engine.Listen(busy).Text(), "listen tcp " + busy + ": bind: address already in use");
  // Fails while the address is being split, before a socket is bound, so the text has no "bind:"
  // part and names the address twice.
  EXPECT_EQ(engine.Listen("127.0.0.1").Text(), "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address");
}

}  // namespace
