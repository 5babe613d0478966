#include "lib/http/server/response_writer.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "lib/base/strings.h"
#include "lib/http/server/heap_trim.h"
#include "lib/http/server/wire_text.h"

namespace http {

ConnWriter::ConnWriter(asio::ip::tcp::socket& socket, std::string local, std::string remote)
    : socket_(socket), local_(std::move(local)), remote_(std::move(remote)) {
  ConnectionOpened(socket_.get_executor());
}

// The writer lives exactly as long as its connection.
ConnWriter::~ConnWriter() { ConnectionClosed(socket_.get_executor()); }

void ConnWriter::Begin(unsigned version, bool head_request, bool keep_alive) {
  header_.clear();
  block_ = nullptr;
  status_ = 200;
  stage_ = Stage::kOpen;
  size_ = 0;
  declared_length_ = -1;
  version_ = version;
  head_request_ = head_request;
  keep_alive_ = keep_alive;
  buf_.clear();
  write_error_ = base::Error();
  SetFailed(false);
}

void ConnWriter::WriteHeader(int status) {
  if (stage_ == Stage::kOpen) status_ = status;
}
ConnWriter::Stage ConnWriter::Framing(bool last) const {
  if (!BodyAllowed()) return Stage::kNoBody;
  if (declared_length_ >= 0 || last) return Stage::kLength;
  if (version_ >= 11) return Stage::kChunked;
  // An HTTP/1.0 client learns where an unsized body ends from the close.
  return Stage::kUntilClose;
}

void ConnWriter::AppendHead(std::string& out, int64_t final_length, bool last) {
  out.append(head_);
  stage_ = Framing(last);
  int64_t length = -1;
  switch (stage_) {
    case Stage::kNoBody:
      // A HEAD answer's body is counted, not kept: a small one still gets
      // its length.
      if (head_request_ && StatusAllowsBody()) {
        length = declared_length_ >= 0 ? declared_length_
                 : (last && size_ > 0 && size_ <= static_cast<int64_t>(kBufferLimit)) ? size_
                                                                                       : -1;
      }
      break;
    case Stage::kLength:
      length = declared_length_ >= 0 ? declared_length_ : final_length;
      break;
    case Stage::kChunked:
      Append(out, "Transfer-Encoding: chunked\r\n");
      break;
    case Stage::kUntilClose:
      keep_alive_ = false;
      break;
    default:
      break;  // the head goes out once, from kCommitted
  }
  if (length >= 0) {
    Append(out, "Content-Length: ");
    AppendUint(out, static_cast<uint64_t>(length));
    Append(out, "\r\n");
  }
  if (!keep_alive_ && version_ >= 11) Append(out, "Connection: close\r\n");
  if (keep_alive_ && version_ == 10) Append(out, "Connection: keep-alive\r\n");
  Append(out, "\r\n");
}

asio::awaitable<bool> ConnWriter::SendOut(std::string_view extra, bool last, bool more) {
  static constexpr std::string_view kCRLF = "\r\n";
  static constexpr std::string_view kCRLFEnd = "\r\n0\r\n\r\n";
  static constexpr std::string_view kEnd = "0\r\n\r\n";
  scratch_.clear();
  const std::size_t body = buf_.size() + extra.size();
  if (stage_ == Stage::kCommitted) AppendHead(scratch_, static_cast<int64_t>(body), last);
  std::string_view tail;
  std::string_view b1 = buf_, b2 = extra;
  if (stage_ == Stage::kChunked) {
    if (body > 0) {
      AppendUint(scratch_, body, 16);
      scratch_.append(kCRLF);
      tail = last ? kCRLFEnd : kCRLF;
    } else if (last) {
      tail = kEnd;
    }
  } else if (stage_ == Stage::kNoBody) {
    b1 = b2 = {};
  }
  const bool ok = co_await SendPieces({std::string_view(scratch_), b1, b2, tail}, more);
  buf_.clear();
  co_return ok;
}

asio::awaitable<bool> ConnWriter::SendPieces(std::array<std::string_view, 4> pieces, bool more) {
  std::array<iovec, 4> iov{};
  std::size_t count = 0;
  for (std::string_view piece : pieces) {
    if (!piece.empty()) iov[count++] = {const_cast<char*>(piece.data()), piece.size()};
  }
  if (count == 0) co_return true;
  if (!NonBlocking()) co_return Fail(boost::system::error_code(EINVAL, boost::system::system_category()));
  const int sock = socket_.native_handle();
  const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
  std::size_t first = 0;
  while (first < count) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(count - first);
    const ssize_t n = ::sendmsg(sock, &msg, flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        co_return Fail(boost::system::error_code(errno, boost::system::system_category()));
      }
      if (!co_await WaitWritable()) co_return false;
      continue;
    }
    // Past the pieces that went whole, into the one that went in part.
    auto sent = static_cast<std::size_t>(n);
    while (first < count && sent >= iov[first].iov_len) sent -= iov[first++].iov_len;
    if (first < count) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + sent;
      iov[first].iov_len -= sent;
    }
  }
  co_return true;
}

bool ConnWriter::Fail(const boost::system::error_code& ec) {
  if (!write_error_) {
    // The errno goes along, for layers that tell a vanished client apart.
    const bool system = ec.category() == boost::system::system_category() ||
                        ec.category() == boost::system::generic_category();
    write_error_ = base::Error("write tcp " + local_ + "->" + remote_ + ": " + base::ToLowerASCII(ec.message()),
                               system ? ec.value() : 0);
  }
  keep_alive_ = false;
  SetFailed(true);
  return false;
}

asio::awaitable<void> ConnWriter::WriteHeaderNow() {
  // The headers are fixed now; they reach the wire with the first body bytes
  // that leave the buffer, on Flush, or when the response ends.
  if (stage_ == Stage::kOpen) Commit();
  co_return;
}

bool ConnWriter::TakeBytes(std::string_view data, bool& send) {
  send = false;
  if (!BodyAllowed()) {
    if (head_request_) {
      size_ += static_cast<int64_t>(data.size());
      return true;
    }
    return data.empty();  // the status allows no body
  }
  if (stage_ == Stage::kEnded) return data.empty();
  if (declared_length_ >= 0 && size_ + static_cast<int64_t>(data.size()) > declared_length_) return false;
  size_ += static_cast<int64_t>(data.size());
  if (buf_.size() + data.size() <= kBufferLimit) {
    buf_.append(data);
    return true;
  }
  send = true;
  return true;
}

// Each kind of body has a coroutine of its own, so that a write costs one.
asio::awaitable<bool> ConnWriter::Write(Body body) {
  // A failed connection has its headers committed already.
  if (stage_ == Stage::kOpen) Commit();
  if (!body.IsFile()) return WriteBytes(body.bytes);
  if (body.chunked.length > 0 && SendsEndWhole(body.span)) return SendEnd(body);
  return WriteSpan(body);
}

asio::awaitable<bool> ConnWriter::WriteBytes(std::string_view data) {
  if (write_error_) co_return true;
  bool send = false;
  if (!TakeBytes(data, send)) {
    SetFailed(true);
  } else if (send) {
    co_await SendOut(data, false, false);
  }
  co_return Failed();
}

asio::awaitable<void> ConnWriter::Flush() {
  if (write_error_) co_return;
  if (stage_ == Stage::kOpen) Commit();
  co_await SendOut({}, false, false);
}

asio::awaitable<void> ConnWriter::Finish() {
  if (stage_ == Stage::kOpen) Commit();
  if (write_error_ || stage_ == Stage::kEnded) co_return;
  if (stage_ == Stage::kCommitted || !buf_.empty() || stage_ == Stage::kChunked) {
    co_await SendOut({}, true, false);
  }
  // A body shorter than its declared length leaves the client waiting for
  // the rest; closing tells it the response is over.
  if (stage_ == Stage::kLength && declared_length_ >= 0 && size_ < declared_length_) keep_alive_ = false;
}

asio::awaitable<bool> ConnWriter::WaitWritable() {
  // Only a write that must wait is timed: one the socket takes at once costs
  // no look at the clock. The set may close the socket meanwhile, which ends
  // the wait with an error.
  if (stall_set_ != nullptr) stall_set_->Stalled(*stall_entry_, ConnectionSet::Clock::now(), stall_timeout_);
  boost::system::error_code ec;
  co_await socket_.async_wait(asio::ip::tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
  if (stall_set_ != nullptr) stall_set_->Moving(*stall_entry_);
  if (ec) co_return Fail(ec);
  co_return true;
}

bool ConnWriter::NonBlocking() {
  if (socket_.native_non_blocking()) return true;
  boost::system::error_code ec;
  socket_.native_non_blocking(true, ec);
  return !ec;
}

asio::awaitable<bool> ConnWriter::SendFileBytes(int fd, int64_t offset, int64_t length, int64_t& sent,
                                                bool& unsupported) {
  const int sock = socket_.native_handle();
  sent = 0;
  unsupported = false;
  while (length > 0) {
    off_t off = static_cast<off_t>(offset);
    const std::size_t want = static_cast<std::size_t>(std::min<int64_t>(length, INT_MAX & ~0xFFF));
    const ssize_t n = ::sendfile(sock, fd, &off, want);
    if (n > 0) {
      sent += n;
      offset += n;
      length -= n;
    } else if (n == 0) {
      SetFailed(true);  // the file ended early
      co_return false;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!co_await WaitWritable()) co_return false;
    } else if ((errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) && sent == 0) {
      unsupported = true;
      co_return false;
    } else if (errno != EINTR) {
      co_return Fail(boost::system::error_code(errno, boost::system::system_category()));
    }
  }
  co_return true;
}

asio::awaitable<bool> ConnWriter::WriteSpan(Body body) {
  if (write_error_) co_return true;
  const int fd = body.fd;
  const FileRegion span = body.span;
  // Without a declared length the body is chunked or ends with the
  // connection, and goes through the ordinary path.
  if (span.length <= 0 || !BodyAllowed() || declared_length_ < 0 || stage_ == Stage::kEnded) {
    co_await CopyFile(fd, span);
    co_return Failed();
  }
  if (size_ + span.length > declared_length_) {
    SetFailed(true);  // more than the declared Content-Length
    co_return true;
  }
  if (!NonBlocking()) {
    co_await CopyFile(fd, span);
    co_return Failed();
  }
  // The head and any buffered bytes go first, in the same packet as the
  // file's first bytes.
  if (!co_await SendOut({}, false, true)) co_return true;
  int64_t sent = 0;
  bool unsupported = false;
  co_await SendFileBytes(fd, span.offset, span.length, sent, unsupported);
  size_ += sent;
  // A file the kernel cannot send from: read it instead.
  if (unsupported) co_await CopyFile(fd, span);
  co_return Failed();
}

bool ConnWriter::SendsEndWhole(FileRegion span) {
  // Only a whole body that has not begun, too big to wait in the buffer,
  // goes out in one piece; the rest takes the ordinary way, which gives the
  // same bytes.
  const bool whole = stage_ == Stage::kCommitted && buf_.empty() && size_ == 0;
  return whole && BodyAllowed() && declared_length_ < 0 && span.length > static_cast<int64_t>(kBufferLimit) &&
         NonBlocking();
}

asio::awaitable<bool> ConnWriter::SendEnd(Body body) {
  // The head says chunked on HTTP/1.1 and nothing on HTTP/1.0, whose body
  // ends with the connection. It goes first, in the same packet as the
  // file's first bytes.
  if (!co_await SendOut({}, false, true)) co_return true;
  const bool framed = stage_ == Stage::kChunked;
  const FileRegion r = framed ? body.chunked : body.span;
  int64_t sent = 0;
  bool unsupported = false;
  const bool ok = co_await SendFileBytes(body.fd, r.offset, r.length, sent, unsupported);
  if (unsupported) {
    co_await CopyFile(body.fd, body.span);
    co_return Failed();
  }
  // Body bytes only: the chunk's framing is not counted.
  const int64_t before_body = framed ? body.span.offset - body.chunked.offset : 0;
  size_ += std::clamp<int64_t>(sent - before_body, 0, body.span.length);
  if (ok && framed) stage_ = Stage::kEnded;
  co_return Failed();
}

}  // namespace http
