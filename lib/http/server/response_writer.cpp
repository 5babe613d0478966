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
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstring>

#include "lib/base/strings.h"
#include "lib/http/server/heap_trim.h"
#include "lib/http/server/http_date.h"

namespace http {

namespace {

namespace bhttp = beast::http;

// Holds the place of a header block among the headers: no header a client
// or handler writes has a control byte in its name.
constexpr std::string_view kBlockMarker = "\x01block";

bool ContainsFold(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (base::EqualFoldASCII(haystack.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

// A header value never carries a line break onto the wire. Values almost
// never hold one, so they are copied whole and mended only when they do.
void AppendValue(std::string& out, std::string_view v) {
  const std::size_t at = out.size();
  out.append(v.data(), v.size());
  if (std::memchr(v.data(), '\r', v.size()) == nullptr && std::memchr(v.data(), '\n', v.size()) == nullptr) return;
  for (std::size_t i = at; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
}

// Appends a literal without measuring it at run time.
template <std::size_t N>
void Append(std::string& out, const char (&text)[N]) {
  out.append(text, N - 1);
}

void AppendUint(std::string& out, uint64_t n, int base = 10) {
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, n, base);
  out.append(tmp, r.ptr);
}

}  // namespace

ConnWriter::ConnWriter(asio::ip::tcp::socket& socket, std::string local, std::string remote)
    : socket_(socket), local_(std::move(local)), remote_(std::move(remote)) {
  ConnectionOpened(socket_.get_executor());
}

// The writer lives exactly as long as its connection.
ConnWriter::~ConnWriter() { ConnectionClosed(socket_.get_executor()); }

bool ConnWriter::BlockNamesSet(const HeaderBlock& block) const {
  // One walk comparing codes costs less than a search per name.
  for (const auto& f : header_) {
    const auto name = f.name_string();
    if (block.Has(f.name(), std::string_view(name.data(), name.size()))) return true;
  }
  return false;
}

void ConnWriter::SetHeaders(const HeaderBlock& block) {
  if (block_ != nullptr) {
    // One block is kept whole; another goes in as plain headers, and those
    // of its names hide the first block's.
    ResponseWriter::SetHeaders(block);
    return;
  }
  if (BlockNamesSet(block)) {
    for (const auto& header : block.Headers()) header_.erase(header.first);
  }
  header_.insert(beast::string_view(kBlockMarker.data(), kBlockMarker.size()), "");
  block_ = &block;
}

void ConnWriter::AppendBlock(std::string& out) const {
  if (block_ == nullptr) return;
  // A header set again after the block holds that later value instead.
  if (!BlockNamesSet(*block_)) {
    out.append(block_->Wire());
    return;
  }
  for (const auto& [name, value] : block_->Headers()) {
    if (header_.count(name) != 0) continue;
    out.append(name).append(": ");
    AppendValue(out, value);
    Append(out, "\r\n");
  }
}

void ConnWriter::Begin(unsigned version, bool head_request, bool keep_alive) {
  header_.clear();
  block_ = nullptr;
  status_ = 200;
  committed_ = false;
  head_sent_ = false;
  size_ = 0;
  declared_length_ = -1;
  version_ = version;
  head_request_ = head_request;
  keep_alive_ = keep_alive;
  framing_ = Framing::kNone;
  ended_ = false;
  buf_.clear();
  write_error_ = base::Error();
}

void ConnWriter::WriteHeader(int status) {
  if (!committed_) status_ = status;
}

bool ConnWriter::BodyAllowed() const {
  if (head_request_) return false;
  return !(status_ < 200 || status_ == 204 || status_ == 304);
}

void ConnWriter::Commit() {
  committed_ = true;
  size_ = 0;
  if (status_ < 100 || status_ > 999) status_ = 500;
  if (version_ == 10) {
    head_.assign("HTTP/1.0 ", 9);
  } else {
    head_.assign("HTTP/1.1 ", 9);
  }
  AppendUint(head_, static_cast<uint64_t>(status_));
  head_.push_back(' ');
  auto code = bhttp::int_to_status(static_cast<unsigned>(status_));
  if (code == bhttp::status::unknown) {
    head_.append("status code ");
    AppendUint(head_, static_cast<uint64_t>(status_));
  } else {
    auto reason = bhttp::obsolete_reason(code);
    head_.append(reason.data(), reason.size());
  }
  Append(head_, "\r\n");
  bool has_date = false;
  for (const auto& f : header_) {
    auto value = f.value();
    std::string_view v(value.data(), value.size());
    switch (f.name()) {
      case bhttp::field::content_length: {
        uint64_t n = 0;
        auto r = std::from_chars(v.data(), v.data() + v.size(), n);
        if (r.ec == std::errc() && r.ptr == v.data() + v.size() && !v.empty() &&
            n <= static_cast<uint64_t>(INT64_MAX)) {
          declared_length_ = static_cast<int64_t>(n);
        }
        continue;  // written with the framing
      }
      case bhttp::field::transfer_encoding:
        continue;  // the framing is ours to choose
      case bhttp::field::connection:
        if (ContainsFold(v, "close")) keep_alive_ = false;
        continue;
      case bhttp::field::date:
        has_date = true;
        break;
      default:
        break;
    }
    auto name = f.name_string();
    if (std::string_view(name.data(), name.size()) == kBlockMarker) {
      AppendBlock(head_);
      continue;
    }
    head_.append(name.data(), name.size());
    Append(head_, ": ");
    AppendValue(head_, v);
    Append(head_, "\r\n");
  }
  if (!has_date) {
    Append(head_, "Date: ");
    head_.append(HTTPDateNow());
    Append(head_, "\r\n");
  }
}

void ConnWriter::AppendHead(std::string& out, int64_t final_length, bool last) {
  out.append(head_);
  const bool no_body_status = status_ < 200 || status_ == 204 || status_ == 304;
  if (no_body_status) {
    framing_ = Framing::kNone;
  } else if (head_request_) {
    framing_ = Framing::kNone;
    // The body is counted, not kept: a small one still gets its length.
    (void)final_length;
    int64_t n = declared_length_ >= 0 ? declared_length_
                : (last && size_ > 0 && size_ <= static_cast<int64_t>(kBufferLimit)) ? size_
                                                                                      : -1;
    if (n >= 0) {
      Append(out, "Content-Length: ");
      AppendUint(out, static_cast<uint64_t>(n));
      Append(out, "\r\n");
    }
  } else if (declared_length_ >= 0 || last) {
    framing_ = Framing::kLength;
    Append(out, "Content-Length: ");
    AppendUint(out, static_cast<uint64_t>(declared_length_ >= 0 ? declared_length_ : final_length));
    Append(out, "\r\n");
  } else if (version_ >= 11) {
    framing_ = Framing::kChunked;
    Append(out, "Transfer-Encoding: chunked\r\n");
  } else {
    // An HTTP/1.0 client learns where an unsized body ends from the close.
    framing_ = Framing::kClose;
    keep_alive_ = false;
  }
  if (!keep_alive_ && version_ >= 11) Append(out, "Connection: close\r\n");
  if (keep_alive_ && version_ == 10) Append(out, "Connection: keep-alive\r\n");
  Append(out, "\r\n");
}

asio::awaitable<base::Error> ConnWriter::SendOut(std::string_view extra, bool last, bool more) {
  static constexpr std::string_view kCRLF = "\r\n";
  static constexpr std::string_view kCRLFEnd = "\r\n0\r\n\r\n";
  static constexpr std::string_view kEnd = "0\r\n\r\n";
  scratch_.clear();
  const std::size_t body = buf_.size() + extra.size();
  if (!head_sent_) {
    AppendHead(scratch_, static_cast<int64_t>(body), last);
    head_sent_ = true;
  }
  std::string_view tail;
  std::string_view b1 = buf_, b2 = extra;
  if (framing_ == Framing::kChunked) {
    if (body > 0) {
      AppendUint(scratch_, body, 16);
      scratch_.append(kCRLF);
      tail = last ? kCRLFEnd : kCRLF;
    } else if (last) {
      tail = kEnd;
    }
  } else if (framing_ == Framing::kNone) {
    b1 = b2 = {};
  }
  auto err = co_await SendPieces({std::string_view(scratch_), b1, b2, tail}, more);
  buf_.clear();
  co_return err;
}

asio::awaitable<base::Error> ConnWriter::SendPieces(std::array<std::string_view, 4> pieces, bool more) {
  std::array<iovec, 4> iov{};
  std::size_t count = 0;
  for (std::string_view piece : pieces) {
    if (!piece.empty()) iov[count++] = {const_cast<char*>(piece.data()), piece.size()};
  }
  if (count == 0) co_return base::Error();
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
      if (auto err = co_await WaitWritable()) co_return err;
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
  co_return base::Error();
}

base::Error ConnWriter::Fail(const boost::system::error_code& ec) {
  if (!write_error_) {
    // The errno goes along, for layers that tell a vanished client apart.
    const bool system = ec.category() == boost::system::system_category() ||
                        ec.category() == boost::system::generic_category();
    write_error_ = base::Error("write tcp " + local_ + "->" + remote_ + ": " + base::ToLowerASCII(ec.message()),
                               system ? ec.value() : 0);
  }
  keep_alive_ = false;
  return write_error_;
}

asio::awaitable<base::Error> ConnWriter::WriteHeaderNow() {
  // The headers are fixed now; they reach the wire with the first body bytes
  // that leave the buffer, on Flush, or when the response ends.
  if (!committed_) Commit();
  co_return base::Error();
}

asio::awaitable<base::Error> ConnWriter::Write(std::string_view data) {
  if (write_error_) co_return write_error_;
  if (!committed_) Commit();
  if (!BodyAllowed()) {
    if (head_request_) {
      size_ += static_cast<int64_t>(data.size());
      co_return base::Error();
    }
    if (data.empty()) co_return base::Error();
    co_return base::Error("http: request method or response status code does not allow body");
  }
  if (ended_) {
    if (data.empty()) co_return base::Error();
    co_return base::Error("http: write after the end of the body");
  }
  if (declared_length_ >= 0 && size_ + static_cast<int64_t>(data.size()) > declared_length_) {
    co_return base::Error("http: wrote more than the declared Content-Length");
  }
  size_ += static_cast<int64_t>(data.size());
  if (buf_.size() + data.size() <= kBufferLimit) {
    buf_.append(data);
    co_return base::Error();
  }
  co_return co_await SendOut(data, false, false);
}

asio::awaitable<base::Error> ConnWriter::Flush() {
  if (write_error_) co_return write_error_;
  if (!committed_) Commit();
  co_return co_await SendOut({}, false, false);
}

asio::awaitable<void> ConnWriter::Finish() {
  if (!committed_) Commit();
  if (write_error_) co_return;
  if (ended_) co_return;
  if (!head_sent_ || !buf_.empty() || framing_ == Framing::kChunked) {
    (void)co_await SendOut({}, true, false);  // a failure stays in write_error_ for the layers above
  }
  // A body shorter than its declared length leaves the client waiting for
  // the rest; closing tells it the response is over.
  if (framing_ == Framing::kLength && declared_length_ >= 0 && size_ < declared_length_) keep_alive_ = false;
}

asio::awaitable<base::Error> ConnWriter::WaitWritable() {
  // Only a write that must wait is timed: one the socket takes at once costs
  // no look at the clock. The set may close the socket meanwhile, which ends
  // the wait with an error.
  if (stall_set_ != nullptr) stall_set_->Stalled(*stall_entry_, ConnectionSet::Clock::now(), stall_timeout_);
  boost::system::error_code ec;
  co_await socket_.async_wait(asio::ip::tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
  if (stall_set_ != nullptr) stall_set_->Moving(*stall_entry_);
  if (ec) co_return Fail(ec);
  co_return base::Error();
}

bool ConnWriter::NonBlocking() {
  if (socket_.native_non_blocking()) return true;
  boost::system::error_code ec;
  socket_.native_non_blocking(true, ec);
  return !ec;
}

asio::awaitable<base::Error> ConnWriter::SendFileBytes(int fd, int64_t offset, int64_t length, int64_t& sent,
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
      co_return base::Error("read: unexpected EOF");
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto err = co_await WaitWritable()) co_return err;
    } else if ((errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) && sent == 0) {
      unsupported = true;
      co_return base::Error("sendfile: not supported");
    } else if (errno != EINTR) {
      co_return Fail(boost::system::error_code(errno, boost::system::system_category()));
    }
  }
  co_return base::Error();
}

asio::awaitable<base::Error> ConnWriter::WriteFile(int fd, int64_t offset, int64_t length) {
  if (write_error_) co_return write_error_;
  if (!committed_) Commit();
  // Without a declared length the body is chunked or ends with the
  // connection, and goes through the ordinary path.
  if (length <= 0 || !BodyAllowed() || declared_length_ < 0 || ended_) {
    co_return co_await ResponseWriter::WriteFile(fd, offset, length);
  }
  if (size_ + length > declared_length_) co_return base::Error("http: wrote more than the declared Content-Length");
  if (!NonBlocking()) co_return co_await ResponseWriter::WriteFile(fd, offset, length);
  // The head and any buffered bytes go first, in the same packet as the
  // file's first bytes.
  if (auto err = co_await SendOut({}, false, true)) co_return err;

  int64_t sent = 0;
  bool unsupported = false;
  auto err = co_await SendFileBytes(fd, offset, length, sent, unsupported);
  size_ += sent;
  // A file the kernel cannot send from: read it instead.
  if (unsupported) co_return co_await ResponseWriter::WriteFile(fd, offset, length);
  co_return err;
}

asio::awaitable<base::Error> ConnWriter::WriteFileLast(int fd, FileRegion body, FileRegion chunked) {
  if (write_error_) co_return write_error_;
  if (!committed_) Commit();
  // Only a whole body that has not begun, too big to wait in the buffer,
  // goes out in one piece; the rest takes the ordinary way, which gives the
  // same bytes.
  const bool whole = !head_sent_ && buf_.empty() && size_ == 0 && !ended_;
  const bool framed_ok = version_ < 11 || chunked.length > 0;
  if (!whole || !framed_ok || !BodyAllowed() || declared_length_ >= 0 ||
      body.length <= static_cast<int64_t>(kBufferLimit) || !NonBlocking()) {
    co_return co_await WriteFile(fd, body.offset, body.length);
  }
  // The head says chunked on HTTP/1.1 and nothing on HTTP/1.0, whose body
  // ends with the connection.
  // The head and any buffered bytes go first, in the same packet as the
  // file's first bytes.
  if (auto err = co_await SendOut({}, false, true)) co_return err;
  const bool framed = framing_ == Framing::kChunked;
  const FileRegion r = framed ? chunked : body;
  int64_t sent = 0;
  bool unsupported = false;
  auto err = co_await SendFileBytes(fd, r.offset, r.length, sent, unsupported);
  if (unsupported) co_return co_await ResponseWriter::WriteFile(fd, body.offset, body.length);
  // Body bytes only: the chunk's framing is not counted.
  const int64_t before_body = framed ? body.offset - chunked.offset : 0;
  size_ += std::clamp<int64_t>(sent - before_body, 0, body.length);
  if (!err && framed) ended_ = true;
  co_return err;
}

}  // namespace http
