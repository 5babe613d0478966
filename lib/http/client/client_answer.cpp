#include "lib/http/client/client_answer.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "lib/base/strings.h"

namespace http {

namespace beasthttp = boost::beast::http;
using boost::beast::error_code;

// Hands what Beast's parser finds to the reader.
class AnswerParser : public beasthttp::basic_parser<false> {
 public:
  explicit AnswerParser(AnswerReader& r) : r_(r) {}

 private:
  void on_request_impl(beasthttp::verb, boost::beast::string_view, boost::beast::string_view, int,
                       error_code& ec) override {
    ec = beasthttp::error::bad_method;  // never called for a response parser
  }
  void on_response_impl(int code, boost::beast::string_view reason, int version, error_code&) override {
    // Fields of an interim answer parsed earlier must not leak into this one.
    r_.head_ = AnswerHead{};
    r_.status_seen_ = true;
    r_.head_.status = code;
    r_.head_.version = version;
    r_.head_.reason = std::string(reason);
  }
  void on_field_impl(beasthttp::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override {
    r_.head_.fields.emplace_back(std::string(name), std::string(value));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override { return Body(body, ec); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code& ec) override {
    return Body(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t Body(boost::beast::string_view body, error_code& ec) {
    if (r_.cb_.on_body) {
      if (base::Error err = r_.cb_.on_body(std::string_view(body.data(), body.size()))) {
        r_.callback_failed_ = true;
        r_.callback_error_ = err;
        ec = beasthttp::error::body_limit;  // any error stops the parser; the callback's text is kept
        return 0;
      }
    }
    return body.size();
  }

  AnswerReader& r_;
};

// The view points into fields, so it is good only while this head is unchanged. Of repeated fields
// the first wins.
std::string_view AnswerHead::Get(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

std::string QuoteBytes(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string q = "\"";
  for (char ch : s) {
    // Plain char may be signed; unsigned keeps the range test and the table index right. Byte 0xC3
    // gives kHex[12] and kHex[3], written \xc3.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': q += "\\\""; break;
      case '\\': q += "\\\\"; break;
      case '\n': q += "\\n"; break;
      case '\r': q += "\\r"; break;
      case '\t': q += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          q += "\\x";
          q += kHex[c >> 4];
          q += kHex[c & 15];
        } else {
          q += static_cast<char>(c);
        }
    }
  }
  return q + "\"";
}

AnswerReader::AnswerReader(AnswerCallbacks callbacks, bool head_request, std::size_t header_limit)
    : cb_(std::move(callbacks)), head_request_(head_request), header_limit_(header_limit) {
  NewParser();
}

// A Beast parser reads one message, so each interim answer costs a new one. head_done_ and
// got_some_ stay as they are, since they describe the whole exchange.
void AnswerReader::NewParser() {
  parser_ = std::make_unique<AnswerParser>(*this);
  parser_->header_limit(static_cast<std::uint32_t>(header_limit_));
  parser_->body_limit(boost::none);  // the caller's body function bounds the body
  // A HEAD answer may carry a Content-Length; without the skip the parser would wait for a body
  // that never comes.
  parser_->skip(head_request_);
  status_seen_ = false;
  head_scan_ = 0;
}

AnswerReader::~AnswerReader() = default;

// keep_alive() is false for a body that runs to the end of the connection. Bytes left in pending_
// would be mistaken for the start of the next answer.
bool AnswerReader::Reusable() const { return done_ && !error_ && pending_.empty() && parser_->keep_alive(); }

base::Error AnswerReader::Fail(base::Error err) {
  error_ = err;
  return err;
}

// Maps Beast's code to a message and stores it through Fail. `seen` is the input of the failing
// step, used to quote a bad first line.
base::Error AnswerReader::FromParser(int code, std::string_view seen) {
  using E = beasthttp::error;
  switch (static_cast<E>(code)) {
    case E::partial_message:
      return Fail(base::Error("unexpected EOF"));
    case E::header_limit:
      return Fail(base::Error("net/http: server response headers exceeded " + std::to_string(header_limit_) +
                              " bytes; aborted"));
    case E::bad_line_ending:
    case E::bad_version:
    case E::bad_status:
    case E::bad_reason:
      // Beast uses these codes for the start line and for header lines alike; status_seen_ tells
      // them apart. Input beginning "HELLO\r\n" is quoted as "HELLO", and without a line end all
      // of it is quoted.
      if (!status_seen_) {
        auto eol = seen.find_first_of("\r\n");
        return Fail(base::Error("malformed HTTP response " + QuoteBytes(seen.substr(0, eol))));
      }
      return Fail(base::Error("malformed MIME header line"));
    case E::bad_field:
    case E::bad_value:
    case E::bad_obs_fold:
      return Fail(base::Error("malformed MIME header line"));
    case E::bad_content_length:
    case E::multiple_content_length:
      return Fail(base::Error("bad Content-Length"));
    case E::bad_transfer_encoding:
      return Fail(base::Error("unsupported transfer encoding"));
    case E::bad_chunk:
    case E::bad_chunk_extension:
      return Fail(base::Error("malformed chunked encoding"));
    default:
      return Fail(base::Error(beasthttp::make_error_code(static_cast<E>(code)).message()));
  }
}

base::Error AnswerReader::Feed(std::string_view in) {
  if (error_) return error_;
  if (!in.empty()) got_some_ = true;
  if (done_) {
    pending_.append(in);
    return {};
  }
  if (pending_.empty()) return Parse(in, false);
  pending_.append(in);
  std::string all;
  // Parse appends its leftover to pending_, so its input must not be a view of that same string.
  all.swap(pending_);
  return Parse(all, false);
}

// Parses from `in`; what cannot be parsed yet is kept in pending_.
base::Error AnswerReader::Parse(std::string_view in, bool at_eof) {
  while (!done_ && !in.empty()) {
    bool whole_head = false;
    if (!parser_->is_header_done()) {
      // Beast is given a head only whole (or over the limit, or at the end
      // of the connection): what it finds in a head must not depend on how
      // the bytes were cut.
      std::size_t from = head_scan_ > 3 ? head_scan_ - 3 : 0;
      whole_head = in.find("\r\n\r\n", from) != std::string_view::npos;
      if (!whole_head && in.size() <= header_limit_ && !at_eof) {
        // The bytes go back to pending_ below and the next call starts with them, so this offset
        // still fits.
        head_scan_ = in.size();
        break;
      }
      head_scan_ = 0;
    }
    error_code ec;
    std::size_t used = parser_->put(boost::asio::const_buffer(in.data(), in.size()), ec);
    std::string_view seen = in;
    in.remove_prefix(used);
    if (ec == beasthttp::error::need_more) {
      // Beast wants more than a whole head only when the head is broken
      // (a start line too short for a version, say).
      if (whole_head && !parser_->is_header_done()) return FromParser(static_cast<int>(beasthttp::error::bad_version), seen);
      // The bytes just used are already gone from `in`, so this counts what pending_ will hold.
      if (!parser_->is_header_done()) head_scan_ = in.size();
      break;
    }
    if (ec) {
      // Checked first, because after a failed callback the parser's code means nothing.
      if (callback_failed_) return Fail(callback_error_);
      return FromParser(ec.value(), seen);
    }
    // The parser stops after the head by default, so on_head runs before the first on_body even
    // when both came in one read.
    if (parser_->is_header_done() && !head_done_) {
      int status = head_.status;
      // 101 counts as final, since the connection changes protocol after it. For a 100 followed by
      // a 200 in one read, `in` already stands at the 200 when the loop goes on.
      if (status >= 100 && status < 200 && status != 101) {
        // An interim answer: the real one follows on the same connection.
        NewParser();
        continue;
      }
      head_done_ = true;
      if (cb_.on_head) {
        if (base::Error err = cb_.on_head(head_)) {
          callback_failed_ = true;
          return Fail(err);
        }
      }
    }
    if (parser_->is_done()) done_ = true;
  }
  // Either the start of something incomplete, or bytes after a finished answer, which make
  // Reusable false.
  pending_.append(in);
  return {};
}

base::Error AnswerReader::Eof() {
  if (error_) return error_;
  if (done_) return {};
  // Kept apart from "unexpected EOF": here the server sent nothing at all.
  if (!got_some_) return Fail(base::Error("EOF"));
  if (!parser_->is_header_done() && !pending_.empty()) {
    // The head that waited for its end is given to the parser as it is.
    std::string all;
    all.swap(pending_);
    if (base::Error err = Parse(all, true)) return err;
    if (done_) return {};
  }
  error_code ec;
  // This completes a body without a length, but fails inside a counted or chunked one with
  // partial_message, reported as "unexpected EOF".
  parser_->put_eof(ec);
  if (ec) {
    if (callback_failed_) return Fail(callback_error_);
    return FromParser(ec.value(), pending_);
  }
  if (parser_->is_header_done() && !head_done_) {
    // A head that the end of the connection completed.
    head_done_ = true;
    if (cb_.on_head) {
      if (base::Error err = cb_.on_head(head_)) {
        callback_failed_ = true;
        return Fail(err);
      }
    }
  }
  done_ = parser_->is_done();
  if (!done_) return Fail(base::Error("unexpected EOF"));
  pending_.clear();
  return {};
}

}  // namespace http
