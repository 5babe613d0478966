#include "lib/http/server/context.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>

#include "lib/base/strings.h"

namespace http {

namespace {
// An index no chain reaches: the chain stops once the context holds it.
constexpr std::size_t kAbortIndex = std::numeric_limits<std::size_t>::max() / 2;
}  // namespace

std::string_view Request::Header(std::string_view name) const {
  auto it = headers.find(beast::string_view(name.data(), name.size()));
  if (it == headers.end()) return {};
  auto v = it->value();
  return {v.data(), v.size()};
}

namespace {

struct Passing {
  HandlerFunc run;
  Task operator()(Context& ctx) const { return run(ctx); }
};

}  // namespace

HandlerFunc PassingLayer(HandlerFunc layer) { return Passing{std::move(layer)}; }

Task Context::Next() {
  // The last handler has nothing behind it to go on with, and a passing
  // layer goes on by itself: its own task is the whole of the rest, and no
  // frame of ours is needed around it.
  if (chain_ != nullptr && index_ < chain_->size()) {
    const HandlerFunc& next = (*chain_)[index_];
    if (index_ + 1 == chain_->size() || next.target<Passing>() != nullptr) {
      ++index_;
      return next(*this);
    }
  }
  return RunRest();
}

Task Context::RunRest() {
  // A layer that does not call Next still lets the chain go on after it
  // returns; one that does has run everything behind it by then.
  while (chain_ != nullptr && index_ < chain_->size()) {
    const HandlerFunc& handler = (*chain_)[index_++];
    co_await handler(*this);
  }
}

void swap(Request& a, Request& b) noexcept {
  a.method.swap(b.method);
  a.target.swap(b.target);
  a.path.swap(b.path);
  a.raw_path.swap(b.raw_path);
  a.raw_query.swap(b.raw_query);
  std::swap(a.version, b.version);
  a.headers.swap(b.headers);
  a.remote_addr.swap(b.remote_addr);
  std::swap(a.peer, b.peer);
}

namespace {

// Empties a string, letting go of its memory only when it has any of its own:
// a short one lives inside the string.
void ClearString(std::string& s) {
  if (s.capacity() > std::string().capacity()) {
    std::string().swap(s);
  } else {
    s.clear();
  }
}

// What assigning a fresh request does, for less: the header fields hold no
// memory once cleared.
void ClearRequest(Request& r) {
  for (std::string* s : {&r.method, &r.target, &r.path, &r.raw_path, &r.raw_query, &r.remote_addr}) ClearString(*s);
  r.version = 11;
  Fields().swap(r.headers);
  r.peer = nullptr;
}

}  // namespace

void Context::Abort() { index_ = kAbortIndex; }

void Context::Reset(Request&& request, ResponseWriter* writer, const HandlersChain* chain,
                    std::function<asio::awaitable<base::Result<std::string>>(std::size_t)> body_reader) {
  using std::swap;
  swap(request_, request);
  writer_ = writer;
  chain_ = chain;
  index_ = 0;
  errors_.clear();
  start_ = std::chrono::steady_clock::now();
  body_reader_ = std::move(body_reader);
}

void Context::Recycle() {
  // Fresh members, not cleared ones: a cleared string or vector keeps its
  // memory, and a pooled context may wait long for its next request.
  ClearRequest(request_);
  writer_ = nullptr;
  chain_ = nullptr;
  index_ = 0;
  std::vector<std::string>().swap(errors_);
  body_reader_ = nullptr;
}

void Context::SetChain(const HandlersChain* chain) {
  chain_ = chain;
  index_ = 0;
}

asio::awaitable<base::Result<std::string>> Context::ReadBody(std::size_t limit) {
  if (!body_reader_) co_return std::string();
  co_return co_await body_reader_(limit);
}

asio::awaitable<void> Context::Data(int status, std::string_view content_type, Body body) {
  ResponseWriter& w = Writer();
  w.Header().set(beast::http::field::content_type,
                 beast::string_view(content_type.data(), content_type.size()));
  w.WriteHeader(status);
  co_await w.Write(body);
}

HeaderBlock::HeaderBlock(std::initializer_list<std::pair<std::string_view, std::string_view>> headers) {
  for (const auto& [name, value] : headers) {
    headers_.emplace_back(name, value);
    const auto code = beast::http::string_to_field(beast::string_view(name.data(), name.size()));
    codes_.push_back(code);
    if (code == beast::http::field::unknown) {
      has_unknown_ = true;
    } else {
      const auto at = static_cast<std::size_t>(code);
      if (known_.size() <= at) known_.resize(at + 1);
      known_[at] = true;
    }
    wire_.append(name).append(": ").append(value).append("\r\n");
  }
}

bool HeaderBlock::Has(beast::http::field code, std::string_view name) const {
  if (code != beast::http::field::unknown) {
    const auto at = static_cast<std::size_t>(code);
    return at < known_.size() && known_[at];
  }
  if (!has_unknown_) return false;
  for (std::size_t i = 0; i < codes_.size(); ++i) {
    if (codes_[i] != beast::http::field::unknown) {
      if (code == codes_[i]) return true;
    } else if (code == beast::http::field::unknown && base::EqualFoldASCII(name, headers_[i].first)) {
      return true;
    }
  }
  return false;
}

void ResponseWriter::SetContentLength(int64_t length) {
  char text[24];
  const auto end = std::to_chars(text, text + sizeof text, length).ptr;
  Header().set(beast::http::field::content_length,
               beast::string_view(text, static_cast<std::size_t>(end - text)));
}

void ResponseWriter::SetHeaders(const HeaderBlock& block) {
  for (const auto& [name, value] : block.Headers()) Header().set(name, value);
}

asio::awaitable<bool> ResponseWriter::CopyFile(int fd, FileRegion span) {
  // Read in pieces: the whole file is never held.
  constexpr int64_t kPiece = 64 * 1024;
  int64_t offset = span.offset, length = span.length;
  if (length <= 0) co_return true;
  const std::size_t cap = static_cast<std::size_t>(std::min(length, kPiece));
  std::unique_ptr<char[]> buf(new char[cap]);
  while (length > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<int64_t>(length, static_cast<int64_t>(cap)));
    ssize_t n = ::pread(fd, buf.get(), want, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Unreadable, or shorter than it was: the body is left short.
      failed_ = true;
      co_return false;
    }
    if (co_await Write(std::string_view(buf.get(), static_cast<std::size_t>(n)))) co_return false;
    offset += n;
    length -= n;
  }
  co_return true;
}

}  // namespace http
