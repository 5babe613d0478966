// The head of an answer as the connection's writer commits it: the status
// line and the headers, a header block among them where it was set.
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstring>

#include "lib/base/strings.h"
#include "lib/http/server/http_date.h"
#include "lib/http/server/response_writer.h"
#include "lib/http/server/wire_text.h"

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

}  // namespace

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

void ConnWriter::Commit() {
  stage_ = Stage::kCommitted;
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

}  // namespace http
