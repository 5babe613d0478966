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
  bool Written() const override { return committed_; }
  int64_t Size() const override { return committed_ ? size_ : -1; }
  asio::awaitable<base::Error> WriteHeaderNow() override;
  asio::awaitable<base::Error> Write(std::string_view data) override;
  asio::awaitable<base::Error> Flush() override;
  asio::awaitable<base::Error> WriteFile(int fd, int64_t offset, int64_t length) override;
  asio::awaitable<base::Error> WriteFileLast(int fd, FileRegion body, FileRegion chunked) override;
  const base::Error& WriteError() const override { return write_error_; }

  // Ends the response: commits the headers if needed and sends whatever is
  // left, with the final chunk when chunked.
  asio::awaitable<void> Finish();
  // Asks for "Connection: close"; only effective before the headers went out.
  void CloseAfter() { keep_alive_ = false; }
  // Whether the connection can carry another request after this response.
  bool KeepAlive() const { return keep_alive_ && !write_error_; }
  bool HeadSent() const { return head_sent_; }

 private:
  enum class Framing { kLength, kChunked, kClose, kNone };

  void Commit();
  void AppendBlock(std::string& out) const;
  // Whether a header of one of the block's names is set.
  bool BlockNamesSet(const HeaderBlock& block) const;
  bool BodyAllowed() const;
  // The one way bytes of the response reach the socket: the head (once),
  // the buffered bytes and `extra`, framed; `last` ends the body. `more`
  // tells the kernel that a file's bytes follow, so that they share a packet.
  asio::awaitable<base::Error> SendOut(std::string_view extra, bool last, bool more);
  void AppendHead(std::string& out, int64_t length_when_final, bool last);
  // Writes the non-empty pieces whole, waiting while the socket is full.
  asio::awaitable<base::Error> SendPieces(std::array<std::string_view, 4> pieces, bool more);
  // Waits until the socket takes more bytes.
  asio::awaitable<base::Error> WaitWritable();
  bool NonBlocking();
  // Hands `length` bytes of `fd` from `offset` to the kernel; `sent` counts
  // those that went. `unsupported` tells a file the kernel cannot send from,
  // before anything went.
  asio::awaitable<base::Error> SendFileBytes(int fd, int64_t offset, int64_t length, int64_t& sent,
                                             bool& unsupported);
  base::Error Fail(const boost::system::error_code& ec);

  asio::ip::tcp::socket& socket_;
  std::string local_, remote_;

  Fields header_;
  const HeaderBlock* block_ = nullptr;  // written where its marker lies in header_
  int status_ = 200;
  bool committed_ = false;
  bool head_sent_ = false;
  int64_t size_ = 0;
  int64_t declared_length_ = -1;  // a Content-Length the handler set
  unsigned version_ = 11;
  bool head_request_ = false;
  bool keep_alive_ = true;
  Framing framing_ = Framing::kNone;
  bool ended_ = false;  // the end of the body went out with a file
  std::string head_;  // status line and the committed headers
  std::string buf_;   // body bytes not sent yet
  std::string scratch_;
  base::Error write_error_;
  ConnectionSet* stall_set_ = nullptr;
  ConnectionSet::Entry* stall_entry_ = nullptr;
  std::chrono::milliseconds stall_timeout_{0};
};

}  // namespace http
