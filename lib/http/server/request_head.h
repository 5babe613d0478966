// A request's head as the connection reads and checks it: the bytes before
// a request line, the request line's version, and the checks that decide
// whether the request can be served at all.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <optional>
#include <string_view>

#include "lib/http/server/context.h"

namespace http {

// Drops the empty lines a client may send between requests (some put CR LF
// after a body); false when a lone CR leaves it open whether one follows.
bool SkipEmptyLines(beast::flat_buffer& buffer);

// A request line that names a later HTTP/1 minor version ("HTTP/1.2") is
// served as HTTP/1.1, which every HTTP/1.x client understands; the parser
// knows only 1.0 and 1.1, so the digit is changed where it lies.
void LowerMinorVersion(beast::flat_buffer& buffer, std::size_t line_end);

// The answer to a request that cannot be served; the connection closes
// after it.
struct Rejection {
  std::string_view status_line;  // "400 Bad Request"
  std::string_view text;         // the body
};

// What reading a head that failed with `ec` calls for: nothing when the
// connection closed or broke (it ends quietly), a rejection when the bytes
// are not an HTTP head the server takes.
std::optional<Rejection> RejectionFor(const boost::system::error_code& ec);

// What the request's body framing allows. Only "chunked" is a transfer
// coding the server reads; any other one (or "chunked" not last, or twice)
// cannot be framed, so the bytes after the head cannot be trusted to start
// the next request. A coding beside Content-Length, or on HTTP/1.0, may be
// a way to make two servers on the path see two different requests: it is
// answered, then the connection closed.
enum class BodyFraming { kOk, kCloseAfter, kUnsupported, kBad };

// The checked head of a request.
struct HeadCheck {
  std::optional<Rejection> rejection;
  bool server_options = false;  // "OPTIONS *": answered by the server itself
  BodyFraming framing = BodyFraming::kOk;
  bool expect_continue = false;  // the client waits for "100 Continue"
};

// Fills `req` from the parsed head: its method and target (whose path is
// decoded), its version, and the header fields, which move over from
// `fields`. Checks what the server needs of a request before any handler
// sees it: a target it can route, one well-formed Host header (none only on
// HTTP/1.0 and for CONNECT), and a body framing it can read.
HeadCheck TakeHead(std::string_view method, std::string_view target, unsigned version, Fields& fields,
                   Request& req);

}  // namespace http
