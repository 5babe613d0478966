// One request's context: the request, the response writer, the middleware
// chain position and the errors recorded on the request. Contexts come from a
// pool and are reset between requests.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/small_blocks.h"
#include "lib/base/coro.h"
#include "lib/http/server/file_identity.h"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Header fields of requests and answers. Their entries come from the
// thread's cache of small blocks: a request takes and gives back several.
using Fields = beast::http::basic_fields<base::SmallBlockAllocator<char>>;

using Task = asio::awaitable<void>;
class Context;
using HandlerFunc = std::function<Task(Context&)>;
using HandlersChain = std::vector<HandlerFunc>;

// Bytes of an open file: `length` bytes from `offset`.
struct FileRegion {
  int64_t offset = 0;
  int64_t length = 0;
};

// A body's gzip stream made ahead of time (MakeGzipForm in gzip.h), for a
// body that is sent many times: the level it was made at, the stream, and
// the lengths of the pieces the gzip layer would have written it in.
struct GzipForm {
  int level = 0;  // 0: none
  std::string bytes;
  std::vector<std::size_t> pieces;
};

// What one write adds to the body: bytes, or a span of an open file. Nothing
// is copied: what it points at must live until the write is done.
//
// Bytes may come with their gzip stream made ahead of time: a gzip layer made
// at the same level sends that stream instead of compressing again; every
// other writer writes the bytes.
//
// A file span may come with the file's identity, found by the caller while
// serving this request: a layer that keeps copies of files by identity looks
// the copy up with it instead of asking the kernel again. A span that ends
// the body may say where the file holds the same bytes framed as the last
// chunk of a chunked body (`chunked`): the writer on the socket then sends
// whichever its framing needs, in one piece. Every writer can write a span
// by reading the file; one that ends early fails the write and leaves the
// body short.
struct Body {
  Body(std::string_view data) : bytes(data) {}  // NOLINT: implicit on purpose
  Body(const std::string& data) : bytes(data) {}  // NOLINT: implicit on purpose
  Body(const char* data) : bytes(data) {}  // NOLINT: implicit on purpose

  static Body Gzipped(std::string_view data, const GzipForm& form) {
    Body b(data);
    b.gzip = &form;
    return b;
  }
  static Body File(int fd, FileRegion span, const FileIdentity* id = nullptr) {
    Body b{std::string_view()};
    b.fd = fd;
    b.span = span;
    b.id = id;
    return b;
  }
  // `span` of the file as the rest of the body, which the file also holds
  // framed as a chunked body's last chunk at `chunked`.
  static Body FileEnd(int fd, FileRegion span, FileRegion chunked) {
    Body b = File(fd, span);
    b.chunked = chunked;
    return b;
  }

  bool IsFile() const { return fd >= 0; }

  std::string_view bytes;
  const GzipForm* gzip = nullptr;
  int fd = -1;  // a file span when not -1
  FileRegion span;
  const FileIdentity* id = nullptr;
  FileRegion chunked;  // none when its length is 0
};

// The peer's address as the access log shows it, worked out once for a
// connection instead of for each of its requests.
struct PeerText {
  std::string remote_addr;  // what it was worked out from
  bool known = false;       // the address parsed
  bool loopback = false;
  std::string ip;           // canonical text
};
PeerText MakePeerText(std::string_view remote_addr);

struct Request {
  std::string method;     // as sent: "GET", "POST", ...
  std::string target;     // the raw request target
  std::string path;       // the decoded URL path, used for routing
  std::string raw_path;   // the path as sent, still escaped
  std::string raw_query;  // what follows "?", without it; empty when none
  unsigned version = 11;  // 10 or 11
  Fields headers;
  std::string remote_addr;  // the peer as "ip:port" ("[ip]:port" for IPv6)
  // The connection's worked-out remote_addr, when the connection keeps one;
  // it is used only while it matches remote_addr.
  const PeerText* peer = nullptr;

  // The first value of a header, or "" when absent.
  std::string_view Header(std::string_view name) const;
};

// Member by member: std::swap's three moves cost more.
void swap(Request& a, Request& b) noexcept;

// Response headers that stay the same for the whole run, their wire text
// made once: a layer that puts the same headers on every answer sets them in
// one step (ResponseWriter::SetHeaders).
class HeaderBlock {
 public:
  HeaderBlock(std::initializer_list<std::pair<std::string_view, std::string_view>> headers);
  const std::vector<std::pair<std::string, std::string>>& Headers() const { return headers_; }
  // "Name: value\r\n" for each header, in order.
  std::string_view Wire() const { return wire_; }
  // Whether a header named `name` (code `code`) is one of the block's.
  bool Has(beast::http::field code, std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> headers_;
  std::vector<beast::http::field> codes_;  // of the names; unknown for a name without one
  std::vector<bool> known_;                // indexed by code: one of the names has it
  bool has_unknown_ = false;               // a name without a code is among them
  std::string wire_;
};

// The response as the layers and handlers see it. The connection supplies
// one; a layer such as gzip can put its own in front of it.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Response headers; changes after the headers went out have no effect.
  virtual Fields& Header() = 0;
  // Sets each header of `block`, replacing any earlier value, as Header().set
  // would. The writer on the socket keeps the block whole and writes it at
  // its place among the headers, unless a later set replaced one of them;
  // Header() does not show its headers then.
  virtual void SetHeaders(const HeaderBlock& block);
  // Sets Content-Length to `length`, as Header().set would. A writer that
  // would delete it before anything goes out (the gzip layer's) drops it
  // at once instead.
  virtual void SetContentLength(int64_t length);
  // Sets the status to send; ignored once the headers went out.
  virtual void WriteHeader(int status) = 0;
  // The status last set (200 until one is set), whether or not it was sent.
  virtual int Status() const = 0;
  // True once the headers are committed (sent, or fixed for sending).
  virtual bool Written() const = 0;
  // Body bytes written so far; -1 before the headers were committed.
  virtual int64_t Size() const = 0;
  // Commits and sends the headers now if that has not happened yet.
  virtual asio::awaitable<void> WriteHeaderNow() = 0;
  // Writes to the body, committing the headers first. A write that fails (a
  // vanished peer, a file that ends early, bytes the answer has no room for)
  // leaves the writer failed; the result is Failed() after the write, for a
  // caller that stops there.
  virtual asio::awaitable<bool> Write(Body body) = 0;
  // Pushes buffered bytes to the peer.
  virtual asio::awaitable<void> Flush() = 0;
  // Whether a write of this answer failed. It stays so.
  virtual bool Failed() const { return failed_; }
  // The first failure of the connection beneath ("write tcp ...: broken
  // pipe"), empty when none.
  virtual const base::Error& WriteError() const = 0;

 protected:
  void SetFailed(bool failed) { failed_ = failed; }
  // Writes `span` of the open file `fd` through Write, read in pieces; false
  // when the file ended early or could not be read (which fails the writer),
  // or when a write failed.
  asio::awaitable<bool> CopyFile(int fd, FileRegion span);

 private:
  bool failed_ = false;
};

class Context {
 public:
  Request& Req() { return request_; }
  const Request& Req() const { return request_; }
  ResponseWriter& Writer() { return *writer_; }
  // For the engine; a layer puts its writer in front with a WriterScope.
  void SetWriter(ResponseWriter* writer) { writer_ = writer; }

  // Runs the rest of the chain, then returns to the caller.
  Task Next();
  // Stops the chain: no later layer or handler runs.
  void Abort();

  // Errors recorded on the request (the access log prints them).
  std::vector<std::string>& Errors() { return errors_; }

  // The time the request started (its head was read).
  std::chrono::steady_clock::time_point Start() const { return start_; }

  // The client's address as the access log shows it (forwarding headers are
  // believed only from a loopback peer).
  std::string ClientIP() const;

  // Reads the request body, at most `limit` bytes; more is an error.
  asio::awaitable<base::Result<std::string>> ReadBody(std::size_t limit);

  // Sets Content-Type, the status, and writes the body; a failed write is
  // the writer's to tell (Writer().Failed()).
  asio::awaitable<void> Data(int status, std::string_view content_type, Body body);
  asio::awaitable<void> JSON(int status, std::string_view json_text) {
    return Data(status, "application/json; charset=utf-8", json_text);
  }
  // The same, for a body whose gzip stream was made ahead of time.
  asio::awaitable<void> JSON(int status, std::string_view json_text, const GzipForm& gzip) {
    return Data(status, "application/json; charset=utf-8", Body::Gzipped(json_text, gzip));
  }

  // --- for the engine ---
  // Takes the request's contents; `request` is left with what the context
  // held before (an empty request, for a context from the pool).
  void Reset(Request&& request, ResponseWriter* writer, const HandlersChain* chain,
             std::function<asio::awaitable<base::Result<std::string>>(std::size_t)> body_reader);
  // Points the context at the chain to run and rewinds it.
  void SetChain(const HandlersChain* chain);
  // Lets go of what the last request left behind, before the context waits
  // in the pool.
  void Recycle();

 private:
  Task RunRest();

  Request request_;
  ResponseWriter* writer_ = nullptr;
  const HandlersChain* chain_ = nullptr;
  std::size_t index_ = 0;
  std::vector<std::string> errors_;
  std::chrono::steady_clock::time_point start_;
  std::function<asio::awaitable<base::Result<std::string>>(std::size_t)> body_reader_;
};

// Marks a layer that, on every way it returns, has called Next or Abort (or
// is throwing). Next runs such a layer as it is: the frame that lets the
// chain go on after a layer that returned without calling Next is not
// needed around it.
HandlerFunc PassingLayer(HandlerFunc layer);

// Puts a layer's writer in front of the context's writer for as long as the
// scope lives, and the writer it found back on every way out, a failure
// included: the context never points at a writer that is gone.
class WriterScope {
 public:
  WriterScope(Context& ctx, ResponseWriter& front) : ctx_(ctx), outer_(ctx.Writer()) { ctx.SetWriter(&front); }
  ~WriterScope() { ctx_.SetWriter(&outer_); }
  WriterScope(const WriterScope&) = delete;
  WriterScope& operator=(const WriterScope&) = delete;

 private:
  Context& ctx_;
  ResponseWriter& outer_;
};

}  // namespace http
