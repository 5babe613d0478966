// The static file service and the gzip layer over a real engine on loopback,
// serving a temporary web root.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <zlib.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "lib/http/server/clean_path.h"
#include "lib/http/files/conditional.h"
#include "lib/http/files/dir_listing.h"
#include "lib/http/server/engine.h"
#include "tests/support/gunzip.h"
#include "tests/support/background_server.h"
#include "tests/support/loopback_client.h"
#include "lib/http/files/file_server.h"
#include "lib/http/layers/gzip.h"
#include "lib/http/layers/gzip_cache.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Response = bhttp::response<bhttp::string_body>;

// Write and SetDirTime stamp this instant on what they touch, so one Last-Modified value fits the
// whole tree and the conditional cases can be written as offsets from it. The text below must name
// the same second; change the two together.
constexpr int64_t kMtime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
const std::string kMtimeText = "Sun, 06 Nov 1994 08:49:37 GMT";

using testing_support::Gunzip;

// Creates missing parent directories, then truncates and rewrites the file in place, so an
// existing file keeps its inode. KeptFilesFollowTheFile depends on that.
void Write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  // The temporary stream is flushed and closed at the end of this statement. The time has to be
  // set after that, or the write itself would move it again.
  std::ofstream(p, std::ios::binary) << content;
  // The first entry is the access time and the second the modification time. Zero nanoseconds make
  // the file's time exactly equal to an HTTP date, which holds whole seconds.
  timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
  utimensat(AT_FDCWD, p.c_str(), times, 0);
}

// Creating an entry changes the modification time of the directory holding it, so call this only
// after the directory has its final contents.
void SetDirTime(const fs::path& p) {
  timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
  utimensat(AT_FDCWD, p.c_str(), times, 0);
}

// The header is set before the rest of the chain runs, so it is already there when a later handler
// answers, whether with 200 or 404.
http::Task Marker(http::Context& ctx) {
  ctx.Writer().Header().set("X-Layer", "ran");
  co_await ctx.Next();
}

// Test handlers drop their writes' errors: the writer keeps them, and the
// tests look at what reached the client.
http::Task Status(http::Context& ctx) { co_await ctx.JSON(200, "{\"ok\":true}"); }

using Client = testing_support::LoopbackClient;

// A field that is absent gives an empty string, the same as one with an empty value. Tests that
// must prove absence use count() instead.
std::string Header(const Response& r, const char* name) { return std::string(r[name]); }

// One server and one web root serve the whole suite, so a test that changes the tree must put it
// back, as KeptFilesFollowTheFile does with its own file names.
class FilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time out of each other's trees.
    base_ = fs::path(::testing::TempDir()) / ("rn-files-" + std::to_string(::getpid()));
    root_ = base_ / "root";
    // This file lies beside the web root, not in it. A request path that climbs out would find it
    // and get 200 where the tests demand 404.
    Write(base_ / "secret", "TOPSECRET");
    Write(root_ / "index.html", "<html>home</html>");
    Write(root_ / "digits.txt", "0123456789");
    Write(root_ / "style.css", "body{}");
    // Same size, names differing only in the case of the extension: the Gzip test expects .png to
    // go out as it is and .PNG to be compressed.
    Write(root_ / "logo.png", std::string(3000, 'p'));
    Write(root_ / "logo.PNG", std::string(3000, 'P'));
    // With no extension to go by, the type has to come from the content: the doctype gives
    // text/html here, and the control bytes of blob give application/octet-stream.
    Write(root_ / "page", "<!DOCTYPE html><p>sniffed");
    // The length is given because the data begins with a zero byte; without it the string would be
    // empty.
    Write(root_ / "blob", std::string("\x00\x01\x02\x03", 4));
    Write(root_ / "empty.bin", "");
    // A backslash is an ordinary character in a POSIX file name, so this is one file directly in
    // the root and not a step up to the secret.
    Write(root_ / "..\\secret", "backslash name inside the root");
    std::string big;
    // Adds lines such as "var line1 = 7;" until the text reaches 204800 bytes. The changing
    // numbers make it compressible without being one repeated run.
    for (int i = 0; big.size() < 200 * 1024; ++i) big += "var line" + std::to_string(i) + " = " + std::to_string(i * 7) + ";\n";
    big_ = big;
    Write(root_ / "big.js", big_);
    Write(root_ / "sub" / "inner.txt", "inner");
    Write(root_ / "sub" / "index.html", "<p>sub index");
    // Names that need escaping in a link, in HTML text or in both, plus a capitalised one that
    // shows the sort order.
    for (const char* n : {"a&b.txt", "<x>", "sp ace", "q?m#", "c:d", "Zed", "\"quote'"}) Write(root_ / "list" / n, "x");
    fs::create_directories(root_ / "list" / "dir");
    fs::create_directories(root_ / "emptydir");
    // Last of the tree's steps: the entries made above have moved the time of list, and Listing
    // compares its Last-Modified with kMtimeText.
    SetDirTime(root_ / "list" / "dir");
    SetDirTime(root_ / "list");
    SetDirTime(root_ / "emptydir");

    auto engine = std::make_unique<http::Engine>();
    engine->Use(http::Gzip());
    engine->Use(Marker);
    // GET and HEAD on unmatched paths reach the file service, while POST has a single route. A
    // POST elsewhere therefore gets the engine's own 404 with its text, unlike the empty 404 of a
    // missing file.
    engine->HandleAnyPath("GET", http::FileServer(root_.string()));
    engine->HandleAnyPath("HEAD", http::FileServer(root_.string()));
    engine->Handle("POST", "/api/node/status", Status);
    // The engine is handed over to the server here, and port_, still 0 until now, receives the
    // port the clients connect to. An empty error text means success.
    ASSERT_EQ(server_.ServeOnLoopback(std::move(engine), port_).Text(), "");
  }
  static void TearDownTestSuite() {
    // The server stops before its files are deleted, so no request can be running against a half
    // removed tree.
    EXPECT_EQ(server_.Stop().Text(), "");
    fs::remove_all(base_);
  }


  // base_ holds both the secret and the root and is what teardown deletes; only root_ is served.
  static fs::path base_, root_;
  // Content of big.js, kept to compare with what the clients receive.
  static std::string big_;
  static unsigned short port_;
  static testing_support::BackgroundServer server_;
};
fs::path FilesTest::base_, FilesTest::root_;
std::string FilesTest::big_;
unsigned short FilesTest::port_ = 0;
testing_support::BackgroundServer FilesTest::server_;

TEST_F(FilesTest, FileAnswers) {
  Client c(port_);
  struct Case {
    // Goes out with its dots and percent escapes intact, so the cleaning is the server's work. For
    // example /sub/../../digits.txt has one step too many and still ends at the root's digits.txt.
    const char* path;
    const char* type;
    std::string body;
  } cases[] = {
      {"/digits.txt", "text/plain; charset=utf-8", "0123456789"},
      {"/style.css", "text/css; charset=utf-8", "body{}"},
      {"/logo.PNG", "image/png", std::string(3000, 'P')},
      {"/page", "text/html; charset=utf-8", "<!DOCTYPE html><p>sniffed"},
      {"/blob", "application/octet-stream", std::string("\x00\x01\x02\x03", 4)},
      {"/empty.bin", "application/octet-stream", ""},
      {"/big.js", "text/javascript; charset=utf-8", big_},
      {"/", "text/html; charset=utf-8", "<html>home</html>"},
      {"/sub/", "text/html; charset=utf-8", "<p>sub index"},
      {"/sub/inner.txt?q=1", "text/plain; charset=utf-8", "inner"},
      {"/../digits.txt", "text/plain; charset=utf-8", "0123456789"},  // climbs no higher than the root
      {"/sub/../../digits.txt", "text/plain; charset=utf-8", "0123456789"},
      {"/%2e%2e/digits.txt", "text/plain; charset=utf-8", "0123456789"},
      {"/..%5csecret", "text/plain; charset=utf-8", "backslash name inside the root"},
  };
  for (const auto& k : cases) {
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(std::string(method) + " " + k.path);
      Response r = c.Get(method, k.path);
      EXPECT_EQ(r.result_int(), 200u);
      EXPECT_EQ(Header(r, "Content-Type"), k.type);
      EXPECT_EQ(Header(r, "Last-Modified"), kMtimeText);
      EXPECT_EQ(Header(r, "Accept-Ranges"), "bytes");
      // HEAD must announce the full size of the body that it leaves out, so the same expectation
      // serves both methods.
      EXPECT_EQ(Header(r, "Content-Length"), std::to_string(k.body.size()));
      EXPECT_EQ(Header(r, "X-Layer"), "ran");
      // The request names no accepted encoding, so the gzip layer must leave the answer alone.
      EXPECT_EQ(r.count("Content-Encoding"), 0u);
      EXPECT_EQ(r.body(), std::string(method) == "GET" ? k.body : "");
    }
  }
}

TEST_F(FilesTest, NotFoundAndNeverOutsideTheRoot) {
  Client c(port_);
  // Covers a file used as a directory, steps up written plainly or escaped, and zero bytes.
  // /digits.txt%00 matters because a name cut at the zero byte would open a real file.
  // /sub/../../secret cleans to /secret, which does not exist under the root.
  for (const char* path : {"/missing", "/index.html/x", "/missing/index.html", "/../secret", "/%2e%2e/secret",
                           "/..%2fsecret", "/sub/..%2f..%2fsecret", "/%2e%2e%2fsecret", "/x%00", "/digits.txt%00",
                           "/..\\secret\\..\\..\\secret", "/sub/../../secret"}) {
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(std::string(method) + " " + path);
      Response r = c.Get(method, path);
      EXPECT_EQ(r.result_int(), 404u);
      EXPECT_EQ(r.body(), "");
      EXPECT_EQ(r.count("Content-Type"), 0u);
      EXPECT_EQ(Header(r, "X-Layer"), "ran");
    }
  }
}

TEST_F(FilesTest, Redirects) {
  Client c(port_);
  // The locations are relative to the requested URL and keep its query. A directory gains a slash
  // and a file loses it: from /sub/inner.txt/?k, "../inner.txt?k" leads to /sub/inner.txt?k.
  struct Case {
    const char* path;
    const char* location;
  } cases[] = {
      {"/index.html", "./"},
      {"/index.html?a=1&b", "./?a=1&b"},
      {"/sub/index.html", "./"},
      {"/sub", "sub/"},
      {"/sub?x=y", "sub/?x=y"},
      {"/list", "list/"},
      {"/sub/..", "../"},
      {"/digits.txt/", "../digits.txt"},
      {"/sub/inner.txt/?k", "../inner.txt?k"},
  };
  for (const auto& k : cases) {
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(std::string(method) + " " + k.path);
      Response r = c.Get(method, k.path);
      EXPECT_EQ(r.result_int(), 301u);
      EXPECT_EQ(Header(r, "Location"), k.location);
      EXPECT_EQ(r.body(), "");
    }
  }
}

TEST_F(FilesTest, Listing) {
  Client c(port_);
  // Entries come in byte order, so Zed precedes a&b.txt. The link is percent-escaped and the text
  // HTML-escaped, each by its own rules: "<x>" becomes %3Cx%3E in one and &lt;x&gt; in the other.
  // c:d gets "./" in front, or a browser would take "c:" for a URL scheme.
  const std::string want =
      "<pre>\n"
      "<a href=\"%22quote%27\">&#34;quote&#39;</a>\n"
      "<a href=\"%3Cx%3E\">&lt;x&gt;</a>\n"
      "<a href=\"Zed\">Zed</a>\n"
      "<a href=\"a&b.txt\">a&amp;b.txt</a>\n"
      "<a href=\"./c:d\">c:d</a>\n"
      "<a href=\"dir/\">dir/</a>\n"
      "<a href=\"q%3Fm%23\">q?m#</a>\n"
      "<a href=\"sp%20ace\">sp ace</a>\n"
      "</pre>\n";
  Response r = c.Get("GET", "/list/");
  EXPECT_EQ(r.result_int(), 200u);
  EXPECT_EQ(Header(r, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(Header(r, "Last-Modified"), kMtimeText);
  EXPECT_EQ(r.body(), want);
  // Range means nothing to a listing.
  r = c.Get("GET", "/list/", "Range: bytes=0-3\r\n");
  EXPECT_EQ(r.result_int(), 200u);
  EXPECT_EQ(r.body(), want);
  r = c.Get("GET", "/emptydir/");
  // An empty directory still gets the enclosing lines, not an empty body.
  EXPECT_EQ(r.body(), "<pre>\n</pre>\n");
  for (const char* method : {"GET", "HEAD"}) {
    // A date equal to the directory's time counts as not modified; the request below, one second
    // earlier, must get the full listing.
    r = c.Get(method, "/list/", "If-Modified-Since: " + kMtimeText + "\r\n");
    EXPECT_EQ(r.result_int(), 304u);
    EXPECT_EQ(r.count("Content-Type"), 0u);
    EXPECT_EQ(r.body(), "");
    r = c.Get(method, "/list/", "If-Modified-Since: " + http::FormatHTTPDate(kMtime - 1) + "\r\n");
    EXPECT_EQ(r.result_int(), 200u);
  }
}

TEST_F(FilesTest, RangesAndConditionals) {
  const std::string at = kMtimeText, older = http::FormatHTTPDate(kMtime - 60);
  // The file has 10 bytes. "-30" is cut to the whole file, "7-100" ends at 9, and "-0" starts at
  // 10 and ends at 9, hence "bytes 10-9/10" with no body. "0-9,0-9" asks for 20 bytes and is
  // ignored, while "0-1,5-6,1-2" asks for 6 and is answered part by part, in the order asked and
  // with the overlap kept.
  struct Case {
    std::string headers;
    unsigned status;
    std::string body;  // for multipart: the parts' bodies, joined by "|"
    // Empty when the answer must not have the field. That includes multipart, where each part
    // carries its own.
    std::string content_range;
  } cases[] = {
      {"Range: bytes=0-4\r\n", 206, "01234", "bytes 0-4/10"},
      {"Range: bytes=-3\r\n", 206, "789", "bytes 7-9/10"},
      {"Range: bytes=-30\r\n", 206, "0123456789", "bytes 0-9/10"},
      {"Range: bytes=7-100\r\n", 206, "789", "bytes 7-9/10"},
      {"Range: bytes=3-\r\n", 206, "3456789", "bytes 3-9/10"},
      {"Range: bytes=-0\r\n", 206, "", "bytes 10-9/10"},
      {"Range: bytes=10-\r\n", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"Range: bytes=20-30,10-\r\n", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"Range: bytes=5-4\r\n", 416, "invalid range\n", ""},
      {"Range: pages=1\r\n", 416, "invalid range\n", ""},
      {"Range: bytes=0-9,0-9\r\n", 200, "0123456789", ""},  // more than the file: ignored
      {"Range: bytes=0-1,5-6,1-2\r\n", 206, "01|56|12", ""},
      {"Range: bytes=0-1\r\nIf-Range: " + at + "\r\n", 206, "01", "bytes 0-1/10"},
      {"Range: bytes=0-1\r\nIf-Range: " + older + "\r\n", 200, "0123456789", ""},
      {"Range: bytes=0-1\r\nIf-Range: \"tag\"\r\n", 200, "0123456789", ""},
      {"If-None-Match: *\r\n", 304, "", ""},
      {"If-None-Match: \"a\", \"b\"\r\n", 200, "0123456789", ""},
      {"If-None-Match: \"a\", *\r\n", 304, "", ""},
      {"If-None-Match: \"a\"\r\nIf-Modified-Since: " + at + "\r\n", 200, "0123456789", ""},
      {"If-Modified-Since: " + at + "\r\n", 304, "", ""},
      {"If-Modified-Since: " + older + "\r\n", 200, "0123456789", ""},
      {"If-Modified-Since: " + older + "\r\nRange: bytes=1-1\r\n", 206, "1", "bytes 1-1/10"},
      {"If-Match: \"x\"\r\n", 412, "", ""},
      {"If-Match: *\r\n", 200, "0123456789", ""},
      {"If-Unmodified-Since: " + older + "\r\n", 412, "", ""},
      {"If-Unmodified-Since: " + at + "\r\n", 200, "0123456789", ""},
      // The first of repeated headers counts; names in any case.
      {"if-none-match: *\r\nIf-None-Match: \"a\"\r\n", 304, "", ""},
      {"If-Match: *\r\nIF-MATCH: \"x\"\r\n", 200, "0123456789", ""},
      {"range: bytes=0-4\r\nRange: bytes=5-6\r\n", 206, "01234", "bytes 0-4/10"},
  };
  Client c(port_);
  for (const Case& k : cases) {
    // Filled by the GET pass and read by the HEAD pass, so GET must stay first in the list below.
    std::string get_length;
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(std::string(method) + " " + k.headers);
      Response r = c.Get(method, "/digits.txt", k.headers);
      EXPECT_EQ(r.result_int(), k.status);
      EXPECT_EQ(Header(r, "Content-Range"), k.content_range);
      const bool get = std::string(method) == "GET";
      const std::string ctype = Header(r, "Content-Type");
      if (k.status == 304) {
        // A 304 describes no body, so type and length are gone, but Last-Modified stays.
        EXPECT_EQ(r.count("Content-Type"), 0u);
        EXPECT_EQ(r.count("Content-Length"), 0u);
        EXPECT_EQ(Header(r, "Last-Modified"), kMtimeText);
      } else if (k.status == 416) {
        EXPECT_EQ(ctype, "text/plain; charset=utf-8");
        EXPECT_EQ(Header(r, "X-Content-Type-Options"), "nosniff");
      } else if (k.body.find('|') != std::string::npos) {
        const std::string prefix = "multipart/byteranges; boundary=";
        // Searching from position 0 backwards only matches at the start. This is an ASSERT because
        // the substr below needs the prefix to be there.
        ASSERT_EQ(ctype.rfind(prefix, 0), 0u) << ctype;
        const std::string boundary = ctype.substr(prefix.size());
        // The boundary is read from the answer, as the test cannot know it beforehand. HEAD's
        // length is compared with GET's for this row too, so both answers need boundaries of equal
        // length.
        EXPECT_GE(boundary.size(), 30u);
        if (get) {
          // Rebuild the expected body from the parts.
          std::string want;
          std::size_t from = 0;
          // These repeat the ranges of the one multipart row. Another such row would need its own
          // spans, and the code below takes three parts of two bytes each.
          const std::pair<int, int> spans[] = {{0, 1}, {5, 6}, {1, 2}};
          for (std::size_t i = 0; i < 3; ++i) {
            // Only the first delimiter has no line break before it; for the others that break
            // belongs to the delimiter and not to the previous part's data.
            want += (i == 0 ? "--" : "\r\n--") + boundary + "\r\nContent-Range: bytes " +
                    std::to_string(spans[i].first) + "-" + std::to_string(spans[i].second) +
                    "/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + k.body.substr(from, 2);
            // Steps over two bytes and the "|": offsets 0, 3 and 6 in "01|56|12" give "01", "56"
            // and "12".
            from += 3;
          }
          want += "\r\n--" + boundary + "--\r\n";
          EXPECT_EQ(r.body(), want);
        }
      } else if (k.status != 412) {
        EXPECT_EQ(ctype, "text/plain; charset=utf-8");
      }
      if (get) {
        // The multipart body was already compared above, with its delimiters; k.body holds only
        // the bare parts.
        if (k.body.find('|') == std::string::npos) {
          EXPECT_EQ(r.body(), k.body);
        }
        get_length = Header(r, "Content-Length");
        if (k.status != 304) {
          EXPECT_EQ(get_length, std::to_string(r.body().size()));
        }
      } else {
        EXPECT_EQ(r.body(), "");
        // HEAD tells the size GET sends.
        if (k.status != 412) {
          // For a 304 both sides are empty, because Header returns an empty string for the missing
          // field.
          EXPECT_EQ(Header(r, "Content-Length"), get_length);
        }
      }
    }
  }
}

TEST_F(FilesTest, Gzip) {
  Client c(port_);
  const std::string gz = "Accept-Encoding: gzip, deflate\r\n";
  // Encoding names are matched by case, so GZIP does not count but x-gzip does. An upgrade request
  // or an accepted event stream turns compression off. /missing.png stays plain although no such
  // file exists, so the name alone decides. A range is cut first and compressed afterwards: bytes
  // 2-4 decode to "234".
  struct Case {
    const char* method;
    const char* path;
    std::string headers;
    // Whether Content-Encoding says gzip. This can be true with nothing in the body, as for HEAD,
    // the redirect and the missing file.
    bool compressed;
    unsigned status;
    // Left empty for /list/, whose content is checked by searching for one of its links.
    std::string body;  // decoded
  } cases[] = {
      {"GET", "/big.js", gz, true, 200, big_},
      {"GET", "/digits.txt", "Accept-Encoding: deflate;q=1, x-gzip\r\n", true, 200, "0123456789"},
      {"GET", "/digits.txt", "Accept-Encoding: GZIP\r\n", false, 200, "0123456789"},
      // Only the first Accept-Encoding counts; header names in any case.
      {"GET", "/digits.txt", "Accept-Encoding: identity\r\naccept-encoding: gzip\r\n", false, 200, "0123456789"},
      {"GET", "/digits.txt", "accept-encoding: gzip\r\nAccept-Encoding: identity\r\n", true, 200, "0123456789"},
      {"GET", "/digits.txt", gz + "Connection: Upgrade\r\n", false, 200, "0123456789"},
      {"GET", "/digits.txt", gz + "Accept: text/html, text/event-stream\r\n", false, 200, "0123456789"},
      {"GET", "/logo.png", gz, false, 200, std::string(3000, 'p')},
      {"GET", "/logo.PNG", gz, true, 200, std::string(3000, 'P')},
      {"GET", "/list/", gz, true, 200, ""},
      {"GET", "/digits.txt", gz + "Range: bytes=2-4\r\n", true, 206, "234"},
      {"GET", "/digits.txt", gz + "Range: bytes=20-\r\n", true, 416, "invalid range: failed to overlap\n"},
      {"GET", "/missing", gz, true, 404, ""},
      {"GET", "/missing.png", gz, false, 404, ""},
      {"POST", "/nope", gz, true, 404, ""},  // the 404 text never goes out compressed
      {"POST", "/nope", "", false, 404, "404 page not found"},
      {"POST", "/api/node/status", gz, true, 200, "{\"ok\":true}"},
      {"GET", "/digits.txt", gz + "If-Modified-Since: " + kMtimeText + "\r\n", false, 304, ""},
      {"HEAD", "/big.js", gz, true, 200, ""},
      {"GET", "/sub", gz, true, 301, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.path + " " + k.headers);
    Response r = c.Get(k.method, k.path, k.headers + (std::string(k.method) == "POST" ? "Content-Length: 0\r\n" : ""));
    EXPECT_EQ(r.result_int(), k.status);
    // A 304 has no body to encode, so the checks on encoding and Vary below do not apply.
    if (k.status == 304) {
      EXPECT_EQ(r.count("Content-Encoding"), 0u);
      EXPECT_EQ(r.body(), "");
      continue;
    }
    EXPECT_EQ(Header(r, "Content-Encoding"), k.compressed ? "gzip" : "");
    if (!k.compressed) {
      EXPECT_EQ(r.body(), k.body);
      continue;
    }
    // Tells caches that the answer depends on the request's Accept-Encoding, so a compressed copy
    // is not handed to a client that cannot read it.
    EXPECT_EQ(Header(r, "Vary"), "Accept-Encoding");
    if (std::string(k.method) == "HEAD") {
      EXPECT_EQ(r.count("Content-Length"), 0u);  // the compressed size is not known
      continue;
    }
    // The length may be left out, but if present it must count the compressed bytes; the size of
    // the original file would make a client wait for data that never comes.
    EXPECT_EQ(r.count("Content-Length") == 0 || Header(r, "Content-Length") == std::to_string(r.body().size()), true);
    const std::string plain = Gunzip(r.body());
    if (std::string(k.path) == "/list/") {
      EXPECT_NE(plain.find("<a href=\"dir/\">dir/</a>"), std::string::npos);
    } else {
      EXPECT_EQ(plain, k.body);
    }
  }
}

// Compressors come back to the pool reset: answers on one connection, and
// on many at once, each decode alone.
TEST_F(FilesTest, GzipReuseAndConcurrency) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    // Each thread has its own client and so its own requests in flight. Capturing by reference is
    // sound because the threads are joined before the locals go away.
    threads.emplace_back([&] {
      Client c(port_);
      for (int i = 0; i < 10; ++i) {
        // Alternates a large and a tiny file, so state left over from one answer would show up
        // when the next is decoded.
        Response r = c.Get("GET", i % 2 ? "/big.js" : "/digits.txt", "Accept-Encoding: gzip\r\n");
        if (Gunzip(r.body()) == (i % 2 ? big_ : "0123456789")) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Four threads with ten requests each. A wrong body shows up as a lower count, since the threads
  // only count and assert nothing themselves.
  EXPECT_EQ(good.load(), 40);
}

// Files are served from open descriptors and compressed copies kept between
// requests; a file that changes in any way must never be answered from what
// was kept of the old one.
TEST_F(FilesTest, KeptFilesFollowTheFile) {
  // The whole sequence runs twice on the same file name, so each pass must end with that name free
  // again.
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    Client c(port_);
    const fs::path p = root_ / "changing.js";
    // Returns the status and the decoded body. The encoding is checked on every call, so it must
    // hold for the 404 and the 301 as well; an empty body is not passed to Gunzip.
    auto fetch = [&c, gzip](const std::string& extra = "") {
      Response r = c.Get("GET", "/changing.js", (gzip ? "Accept-Encoding: gzip\r\n" : "") + extra);
      EXPECT_EQ(Header(r, "Content-Encoding"), gzip ? "gzip" : "");
      return std::make_pair(r.result_int(), gzip && !r.body().empty() ? Gunzip(r.body()) : r.body());
    };
    using Got = std::pair<unsigned, std::string>;
    Write(p, "version one;");
    EXPECT_EQ(fetch(), Got(200, "version one;"));
    // Asked twice so that the second answer can come from what the first one left behind; the
    // changes below then meet a kept copy.
    EXPECT_EQ(fetch(), Got(200, "version one;"));
    // Same size, rewritten in place, the time set back to the old one.
    Write(p, "version two;");
    // Both texts have 12 bytes, and inode and modification time are the same too. What still tells
    // them apart is the file's change time, which utimensat cannot set back.
    EXPECT_EQ(fetch(), Got(200, "version two;"));
    // Another size.
    Write(p, "version three, longer;");
    EXPECT_EQ(fetch(), Got(200, "version three, longer;"));
    // Replaced by another file of the same size and time.
    Write(root_ / "next.tmp", "version four, longer!");
    Write(root_ / "next.tmp", "version four, longer;");
    // The rename puts a different inode under the name and leaves its modification time at kMtime.
    // A descriptor kept from before still reads the old file, so the name has to be looked up
    // again.
    fs::rename(root_ / "next.tmp", p);
    EXPECT_EQ(fetch(), Got(200, "version four, longer;"));
    // A range of a file that was kept is still the range.
    EXPECT_EQ(fetch("Range: bytes=8-11\r\n"), Got(206, "four"));
    // Gone, then a directory of that name.
    fs::remove(p);
    // An open descriptor outlives the removal of its file, so a 404 here shows that the name was
    // checked again.
    EXPECT_EQ(fetch().first, 404u);
    fs::create_directories(p);
    // The name is now a directory asked for without its final slash, which gives the redirect.
    EXPECT_EQ(fetch().first, 301u);
    // Removes the empty directory so that the next pass can create a file there.
    fs::remove(p);
  }
}

TEST(GzipCache, BoundsAndOrder) {
  // Only the inode and the two time values vary. Equal arguments give equal identities, and id(1,
  // 2) is the same file as id(1) at a later time.
  auto id = [](ino_t inode, int64_t mtime = 1) { return http::FileIdentity{1, inode, 10, mtime, mtime}; };
  // At most 100 bytes in total, and Admits refuses a single copy above 50.
  http::GzipCache cache(100, 50);
  EXPECT_TRUE(cache.Admits(50));
  EXPECT_FALSE(cache.Admits(51));
  cache.Insert(id(1), std::string(40, 'a'));
  cache.Insert(id(2), std::string(40, 'b'));
  ASSERT_NE(cache.Find(id(1)), nullptr);  // 1 is now the most recently used
  // 40 + 40 + 40 is 120, over the limit of 100, so one copy has to go. Without the Find above it
  // would have been copy 1.
  cache.Insert(id(3), std::string(40, 'c'));
  EXPECT_EQ(cache.Find(id(2)), nullptr) << "the least recently used copy makes room";
  EXPECT_EQ(*cache.Find(id(1)), std::string(40, 'a'));
  EXPECT_EQ(*cache.Find(id(3)), std::string(40, 'c'));
  EXPECT_EQ(cache.Bytes(), 80u);
  // A new version of a file replaces its old copy.
  cache.Insert(id(1, 2), std::string(10, 'A'));
  EXPECT_EQ(cache.Find(id(1)), nullptr);
  EXPECT_EQ(*cache.Find(id(1, 2)), std::string(10, 'A'));
  // The old 40 bytes are given back before the new 10 count: 80 - 40 + 10.
  EXPECT_EQ(cache.Bytes(), 50u);
  // A copy larger than everything is not kept, and nothing is dropped for it.
  cache.Insert(id(4), std::string(101, 'd'));
  EXPECT_EQ(cache.Find(id(4)), nullptr);
  // Copy 3 and the new version of 1 are still there, so the refused insert did not push them out.
  EXPECT_EQ(cache.Count(), 2u);
  // A cache of no bytes admits nothing.
  EXPECT_FALSE(http::GzipCache(0, 50).Admits(1));
}

TEST(CleanPath, Table) {
  // Cleaning works on the text alone. A rooted path drops steps above "/", while a relative one
  // keeps them: in "a/../../b" the first ".." cancels a and the second stays, giving "../b". Names
  // such as "..." and "..\x" are not steps up, and an empty path becomes ".".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},          {"/", "/"},           {"//a//b/", "/a/b"}, {"/a/./b/.", "/a/b"},
      {"/../a", "/a"},    {"/a/../../b", "/b"}, {"/a/b/..", "/a"},   {"a/../..", ".."},
      {"../../a", "../../a"}, {"a/..", "."},    {"/..\\x", "/..\\x"}, {"/a/...", "/a/..."},
      {"/a/./b/../c", "/a/c"}, {"a/../../b", "../b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(http::CleanPath(in), want) << in;
}

TEST(PathEscapeName, Table) {
  EXPECT_EQ(http::PathEscapeName("a b?c#d%e"), "a%20b%3Fc%23d%25e");
  // None of these characters is escaped, but the colon comes before any slash and would read as
  // the end of a scheme, so "./" is put in front.
  EXPECT_EQ(http::PathEscapeName("~-_.$&+,;=@:x"), "./~-_.$&+,;=@:x");
  // Here a slash comes before the colon, so no scheme can be read and no prefix is needed.
  EXPECT_EQ(http::PathEscapeName("x/c:d"), "x/c:d");
  EXPECT_EQ(http::PathEscapeName("(!*')"), "%28%21%2A%27%29");
  // Escaping goes byte by byte, so one two-byte UTF-8 character becomes two escapes.
  EXPECT_EQ(http::PathEscapeName("\xC3\xA9"), "%C3%A9");
}

}  // namespace
