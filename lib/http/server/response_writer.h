// The response writer a connection hands to the layers: it keeps the status
// and headers until they are committed, buffers a small body so that it can
// be sent with its length, and streams anything bigger (chunked on HTTP/1.1,
// delimited by closing the connection on HTTP/1.0, or exactly the length the
// handler declared).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "lib/http/server/connection_set.h"
#include "lib/http/server/context.h"

namespace http {

class ConnWriter final : public ResponseWriter {
 public:
  // Body bytes kept back before the response starts streaming.
  static constexpr std::size_t kBufferLimit = 4096;

  ConnWriter(asio::ip::tcp::socket& socket, std::string local, std::string remote);
  ~ConnWriter() override;
  ConnWriter(const ConnWriter&) = delete;
  ConnWriter& operator=(const ConnWriter&) = delete;

  // Tells `set` whenever a write waits for the client to take bytes, and
  // when it goes on, so that an answer the client stopped taking ends
  // after `timeout` and can make room for others.
  void WatchStalls(ConnectionSet& set, ConnectionSet::Entry& entry, std::chrono::milliseconds timeout) {
    stall_set_ = &set;
    stall_entry_ = &entry;
    stall_timeout_ = timeout;
  }

  // Prepares for the next request on the connection.
  void Begin(unsigned version, bool head_request, bool keep_alive);

  Fields& Header() override { return header_; }
  void SetHeaders(const HeaderBlock& block) override;
  void WriteHeader(int status) override;
  int Status() const override { return status_; }
  bool Written() const override { return stage_ != Stage::kOpen; }
  int64_t Size() const override { return stage_ != Stage::kOpen ? size_ : -1; }
  asio::awaitable<void> WriteHeaderNow() override;
  asio::awaitable<bool> Write(Body body) override;
  asio::awaitable<void> Flush() override;
  const base::Error& WriteError() const override { return write_error_; }

  // Ends the response: commits the headers if needed and sends whatever is
  // left, with the final chunk when chunked.
  asio::awaitable<void> Finish();
  // Asks for "Connection: close"; only effective before the headers went out.
  void CloseAfter() { keep_alive_ = false; }
  // Whether the connection can carry another request after this response.
  bool KeepAlive() const { return keep_alive_ && !write_error_; }
  bool HeadSent() const { return stage_ >= Stage::kNoBody; }

 private:
  // Where the answer stands. Begin opens it (kOpen: status and headers may
  // change). Commit fixes the headers (kCommitted). The head goes out with
  // the first bytes that leave (AppendHead), which picks the framing it
  // announces (Framing): no body at all, Content-Length, chunked, or a body
  // that ends with the connection (HTTP/1.0 without a length). A chunked
  // body whose last chunk went out with a file has ended (kEnded): nothing
  // can follow it, not even the final chunk.
  enum class Stage { kOpen, kCommitted, kNoBody, kLength, kChunked, kUntilClose, kEnded };

  void Commit();
  Stage Framing(bool last) const;
  void AppendHead(std::string& out, int64_t length_when_final, bool last);
  void AppendBlock(std::string& out) const;
  // Whether a header of one of the block's names is set.
  bool BlockNamesSet(const HeaderBlock& block) const;
  bool StatusAllowsBody() const { return !(status_ < 200 || status_ == 204 || status_ == 304); }
  bool BodyAllowed() const { return !head_request_ && StatusAllowsBody(); }
  // Counts body bytes and keeps them while they fit in the buffer; false
  // when the answer has no room for them. `send` tells that they are to go
  // out now.
  bool TakeBytes(std::string_view data, bool& send);
  // The kinds of body; each gives Failed() after the write.
  asio::awaitable<bool> WriteBytes(std::string_view data);
  // A file span: handed to the kernel when the framing allows, read
  // through Write otherwise.
  asio::awaitable<bool> WriteSpan(Body body);
  // Whether a file span that ends the body goes out whole, in one piece:
  // the body has not begun and is too big for the buffer.
  bool SendsEndWhole(FileRegion span);
  // The rest of the body from a file that holds it framed as a last chunk
  // too, in one piece: whichever the framing needs.
  asio::awaitable<bool> SendEnd(Body body);
  // The one way bytes of the response reach the socket: the head (once),
  // the buffered bytes and `extra`, framed; `last` ends the body. `more`
  // tells the kernel that a file's bytes follow, so that they share a packet.
  // False when the connection failed.
  asio::awaitable<bool> SendOut(std::string_view extra, bool last, bool more);
  // Writes the non-empty pieces whole, waiting while the socket is full.
  asio::awaitable<bool> SendPieces(std::array<std::string_view, 4> pieces, bool more);
  // Waits until the socket takes more bytes.
  asio::awaitable<bool> WaitWritable();
  bool NonBlocking();
  // Hands `length` bytes of `fd` from `offset` to the kernel; `sent` counts
  // those that went. `unsupported` tells a file the kernel cannot send from,
  // before anything went; any other failure (a file that ends early
  // included) fails the writer.
  asio::awaitable<bool> SendFileBytes(int fd, int64_t offset, int64_t length, int64_t& sent, bool& unsupported);
  // Keeps the connection's failure, which fails the writer and ends the
  // connection after this answer; false, for the caller to pass on.
  bool Fail(const boost::system::error_code& ec);

  asio::ip::tcp::socket& socket_;
  std::string local_, remote_;

  Fields header_;
  const HeaderBlock* block_ = nullptr;  // written where its marker lies in header_
  int status_ = 200;
  Stage stage_ = Stage::kOpen;
  int64_t size_ = 0;
  int64_t declared_length_ = -1;  // a Content-Length the handler set
  unsigned version_ = 11;
  bool head_request_ = false;
  bool keep_alive_ = true;
  std::string head_;  // status line and the committed headers
  std::string buf_;   // body bytes not sent yet
  std::string scratch_;
  base::Error write_error_;
  ConnectionSet* stall_set_ = nullptr;
  ConnectionSet::Entry* stall_entry_ = nullptr;
  std::chrono::milliseconds stall_timeout_{0};
};

}  // namespace http
