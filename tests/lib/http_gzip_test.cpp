// The gzip layer's shortcuts must not change a byte on the wire: a kept
// copy of a file goes out as the stream that was compressed for it, framed
// as before, and a body with a gzip form made ahead of time gets exactly the
// answer the layer would have compressed for it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "lib/http/layers/access_log.h"
#include "lib/http/server/engine.h"
#include "lib/http/files/file_server.h"
#include "lib/http/layers/gzip.h"
#include "lib/http/layers/gzip_cache.h"
#include "lib/http/layers/gzip_pool.h"
#include "tests/support/gunzip.h"
#include "tests/support/background_server.h"
#include "tests/support/loopback_client.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

using testing_support::Gunzip;

// Bodies of the kinds that matter: one that fits the writer's buffer, none
// at all, and one whose stream is written in several pieces (and chunked).
std::string Body(std::string_view kind) {
  if (kind == "empty") return "";
  if (kind == "small") {
    std::string s = "{\"Amount\":12345000000000000000000,\"Id\":42,\"Data\":\"";
    for (int i = 0; i < 40; ++i) s += "eJwFwQ" + std::to_string(i * 7919);
    return s + "\"}";
  }
  std::mt19937 rnd(7);
  std::string s;
  while (s.size() < 48 * 1024) s.push_back(static_cast<char>(rnd()));
  return s;
}

// The query names the body; the path says how it is written.
// Test handlers drop their writes' errors: the writer keeps them, and the
// tests look at what reached the client.
http::Task Plain(http::Context& ctx) { co_await ctx.JSON(200, Body(ctx.Req().raw_query)); }

http::Task WithForm(http::Context& ctx, int level) {
  const std::string body = Body(ctx.Req().raw_query);
  const http::GzipForm form = http::MakeGzipForm(body, level);
  co_await ctx.JSON(200, body, form);
}

// An answer read to the end of the connection, its Date blanked.
std::string Raw(unsigned short port, const std::string& request) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(s, asio::buffer(request));
  std::string out;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(out), ec);
  return std::regex_replace(out, std::regex("Date: [^\r]*"), "Date: -");
}

std::pair<std::string, std::string> SplitHead(const std::string& raw) {
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return {raw, ""};
  return {raw.substr(0, end + 4), raw.substr(end + 4)};
}

// The payload of a chunked body.
std::string Unchunk(std::string body) {
  std::string out;
  for (;;) {
    const auto eol = body.find("\r\n");
    if (eol == std::string::npos) return out + "<bad chunking>";
    const std::size_t n = std::stoul(body.substr(0, eol), nullptr, 16);
    if (n == 0) return out;
    out += body.substr(eol + 2, n);
    body.erase(0, eol + 2 + n + 2);
  }
}

class GzipWireTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = fs::path(::testing::TempDir()) / ("rn-gzip-" + std::to_string(::getpid()));
    fs::create_directories(root_);
    std::string js;
    for (int i = 0; js.size() < 200 * 1024; ++i) js += "const v" + std::to_string(i) + " = f(" + std::to_string(i * 31) + ");\n";
    script_ = js;
    std::ofstream(root_ / "app.js", std::ios::binary) << js;

    auto engine = std::make_unique<http::Engine>();
    // The access log sits in front as in the node: its writer must pass
    // everything on.
    engine->Use(http::AccessLog(http::AccessLogOptions{::open("/dev/null", O_WRONLY | O_CLOEXEC), false}));
    engine->Use(http::Gzip());
    engine->Handle("POST", "/plain", Plain);
    engine->Handle("POST", "/form", [](http::Context& ctx) { return WithForm(ctx, 6); });
    engine->Handle("POST", "/form-level-1", [](http::Context& ctx) { return WithForm(ctx, 1); });
    engine->HandleAnyPath("GET", http::FileServer(root_.string()));
    engine->HandleAnyPath("HEAD", http::FileServer(root_.string()));
    ASSERT_EQ(server_.ServeOnLoopback(std::move(engine), port_).Text(), "");
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(server_.Stop().Text(), "");
    fs::remove_all(root_);
  }

  static fs::path root_;
  static std::string script_;
  static unsigned short port_;
  static testing_support::BackgroundServer server_;
};
fs::path GzipWireTest::root_;
std::string GzipWireTest::script_;
unsigned short GzipWireTest::port_ = 0;
testing_support::BackgroundServer GzipWireTest::server_;

TEST_F(GzipWireTest, AFormIsTheAnswerTheLayerWouldSend) {
  for (const char* kind : {"small", "empty", "big"}) {
    for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
      for (bool gzip : {true, false}) {
        SCOPED_TRACE(std::string(kind) + " " + version + (gzip ? " gzip" : " plain"));
        auto request = [&](const std::string& path) {
          return "POST " + path + "?" + kind + " " + version + "\r\nHost: t\r\nConnection: close\r\n" +
                 (gzip ? "Accept-Encoding: gzip\r\n" : "") + "Content-Length: 0\r\n\r\n";
        };
        const std::string answer = Raw(port_, request("/plain"));
        EXPECT_TRUE(Raw(port_, request("/form")) == answer);
        // A form made at another level is of no use to this layer.
        EXPECT_TRUE(Raw(port_, request("/form-level-1")) == answer);
        auto [head, body] = SplitHead(answer);
        EXPECT_EQ(head.find("Content-Encoding: gzip") != std::string::npos, gzip) << head;
        if (head.find("Transfer-Encoding: chunked") != std::string::npos) body = Unchunk(body);
        EXPECT_TRUE((gzip ? Gunzip(body) : body) == Body(kind));
      }
    }
  }
  // The big stream is written in pieces, so its answer is chunked.
  EXPECT_NE(Raw(port_, "POST /form?big HTTP/1.1\r\nHost: t\r\nConnection: close\r\nAccept-Encoding: gzip\r\n\r\n")
                .find("Transfer-Encoding: chunked"),
            std::string::npos);
}

// The first answer compresses the file; the next ones come from the kept
// copy and must carry the same stream, as one chunk (HTTP/1.1) or as the
// body that the close ends (HTTP/1.0).
TEST_F(GzipWireTest, AKeptCopyGoesOutAsItWasCompressed) {
  const std::string get11 = "GET /app.js HTTP/1.1\r\nHost: t\r\nConnection: close\r\nAccept-Encoding: gzip\r\n\r\n";
  const std::string get10 = "GET /app.js HTTP/1.0\r\nAccept-Encoding: gzip\r\n\r\n";
  auto [first_head, first_body] = SplitHead(Raw(port_, get11));
  ASSERT_NE(first_head.find("Transfer-Encoding: chunked"), std::string::npos) << first_head;
  const std::string stream = Unchunk(first_body);
  ASSERT_EQ(Gunzip(stream), script_);
  std::ostringstream size;
  size << std::hex << stream.size();
  for (int i = 0; i < 2; ++i) {
    auto [head, body] = SplitHead(Raw(port_, get11));
    EXPECT_EQ(head, first_head);
    EXPECT_TRUE(body == size.str() + "\r\n" + stream + "\r\n0\r\n\r\n") << "a body of " << body.size() << " bytes";
    auto [head10, body10] = SplitHead(Raw(port_, get10));
    EXPECT_EQ(head10.find("Transfer-Encoding"), std::string::npos);
    EXPECT_TRUE(body10 == stream) << "a body of " << body10.size() << " bytes";
  }
  // On a kept-alive connection the copy ends its answer, and the next
  // request is answered as usual.
  testing_support::LoopbackClient c(port_);
  for (int i = 0; i < 3; ++i) {
    auto r = c.Get("GET", "/app.js", "Accept-Encoding: gzip\r\n");
    EXPECT_EQ(r.body(), stream);
  }
  EXPECT_EQ(c.Get("POST", "/plain?small", "Content-Length: 0\r\n").body(), Body("small"));

  // The file's own length never goes out beside its stream, for GET or
  // HEAD; without gzip it does.
  const std::string length = "Content-Length: " + std::to_string(script_.size()) + "\r\n";
  const std::string head_gzip = Raw(port_, "HEAD /app.js HTTP/1.1\r\nHost: t\r\nConnection: close\r\nAccept-Encoding: gzip\r\n\r\n");
  for (const std::string& head : {first_head, SplitHead(Raw(port_, get10)).first, head_gzip}) {
    EXPECT_NE(head.find("Content-Encoding: gzip"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  }
  for (const char* method : {"GET", "HEAD"}) {
    const std::string plain = Raw(port_, std::string(method) + " /app.js HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    EXPECT_NE(plain.find(length), std::string::npos) << method;
  }
}

// Big copies live in a memory file framed as a chunked body's end; small
// ones in memory. Either way the stream comes back whole.
TEST(GzipCopy, WhereItLives) {
  const std::string small(http::GzipCopy::kInMemory, 's');
  const std::string big = Body("big");
  http::GzipCopy in_memory(small);
  EXPECT_EQ(in_memory.Fd(), -1);
  EXPECT_EQ(in_memory.Memory(), small);
  http::GzipCopy in_file(big);
  ASSERT_GE(in_file.Fd(), 0);
  EXPECT_TRUE(in_file.Memory().empty());
  EXPECT_TRUE(in_file == big);
  std::ostringstream framed;
  framed << std::hex << big.size() << "\r\n" << big << "\r\n0\r\n\r\n";
  const http::FileRegion whole = in_file.Chunked();
  std::string got(static_cast<std::size_t>(whole.length), '\0');
  ASSERT_EQ(::pread(in_file.Fd(), got.data(), got.size(), whole.offset), whole.length);
  EXPECT_TRUE(got == framed.str());
  EXPECT_EQ(got.substr(static_cast<std::size_t>(in_file.Body().offset), static_cast<std::size_t>(in_file.Body().length)), big);
}

TEST(CompressorPool, KeepsOnlyAFewIdle) {
  http::CompressorPool pool(6);
  std::vector<std::unique_ptr<http::Compressor>> taken;
  for (int i = 0; i < 5; ++i) taken.push_back(pool.Get());
  for (auto& c : taken) pool.Put(std::move(c));
  EXPECT_EQ(pool.Idle(), http::CompressorPool::kMaxIdle);
}

}  // namespace
