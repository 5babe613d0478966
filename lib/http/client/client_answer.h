// Reading an HTTP/1.1 answer from the bytes a connection delivers, in pieces
// of any size: the status line and headers, then the body (with or without
// a length, chunked or running to the end of the connection). Interim 1xx
// answers are passed over. Nothing of the body is kept here: each piece goes
// to the caller's function as it is parsed, so memory stays bounded by the
// header limit and one network read.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace http {

struct AnswerHead {
  int status = 0;
  int version = 11;  // 10 or 11
  std::string reason;
  std::vector<std::pair<std::string, std::string>> fields;  // in the order received

  // The first field of that name (any case), or "".
  std::string_view Get(std::string_view name) const;
};

struct AnswerCallbacks {
  // The head is complete; an error stops the reading and is returned as it is.
  std::function<base::Error(const AnswerHead&)> on_head;
  // A piece of the body, its transfer coding removed; an error stops the
  // reading and is returned as it is.
  std::function<base::Error(std::string_view)> on_body;
};

class AnswerParser;  // a Beast parser underneath

class AnswerReader {
 public:
  static constexpr std::size_t kDefaultHeaderLimit = 1 << 20;

  // `head_request`: the answer of a HEAD request has no body.
  explicit AnswerReader(AnswerCallbacks callbacks, bool head_request = false,
                        std::size_t header_limit = kDefaultHeaderLimit);
  ~AnswerReader();
  AnswerReader(const AnswerReader&) = delete;
  AnswerReader& operator=(const AnswerReader&) = delete;

  // Takes the next bytes. Bytes after the end of the answer are kept aside
  // (they make the connection unfit for another request). After an error
  // nothing more is taken.
  base::Error Feed(std::string_view in);
  // The connection ended: "EOF" before any byte, "unexpected EOF" inside the
  // answer; success when the body runs to the end of the connection.
  base::Error Eof();

  bool HeadDone() const { return head_done_; }
  bool Done() const { return done_; }
  // The error came from a callback rather than from the bytes.
  bool CallbackFailed() const { return callback_failed_; }
  // Another request may follow on this connection: the answer is complete,
  // allows it, and nothing followed it.
  bool Reusable() const;

 private:
  friend class AnswerParser;
  base::Error Parse(std::string_view in, bool at_eof);
  base::Error Fail(base::Error err);
  base::Error FromParser(int code, std::string_view seen);
  void NewParser();

  AnswerCallbacks cb_;
  bool head_request_;
  std::size_t header_limit_;
  std::unique_ptr<AnswerParser> parser_;
  AnswerHead head_;
  std::string pending_;  // bytes not parsed yet: an incomplete line, or what followed the answer
  bool status_seen_ = false;  // of the answer being parsed
  std::size_t head_scan_ = 0;  // how much of pending_ is known to hold no end of head
  bool got_some_ = false;
  bool head_done_ = false;
  bool done_ = false;
  bool callback_failed_ = false;
  base::Error callback_error_;
  base::Error error_;
};

// Go's %q quoting of a text, for messages that show received bytes.
std::string QuoteBytes(std::string_view s);

}  // namespace http
