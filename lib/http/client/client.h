// An HTTP/1.1 client: one request and its answer under one deadline, over
// plain TCP or TLS, directly or through an HTTP proxy (absolute-form
// requests for http targets, a CONNECT tunnel for https ones). Connections
// are kept for reuse: one idle connection per host, port and proxy, closed
// after 90 s of idleness, at most 100 idle in all.
//
// The network's causes read like Go's client: "dial tcp 127.0.0.1:8000:
// connect: connection refused", "dial tcp: lookup HOST: no such host",
// "proxyconnect tcp: ...", "EOF", "unexpected EOF", "read tcp A->B: read:
// connection reset by peer", "tls: failed to verify certificate: x509: ...".
//
// The work runs on one thread of the client's own, which also closes idle
// connections when they expire or their server closes them; Do blocks its
// caller until the exchange is over. Do may be called from several threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/http/client/client_answer.h"

namespace http {

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // an absolute http or https URL
  // Sent after Host, User-Agent and Content-Length, in this order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view body;  // must stay valid until Do returns
  // "" for a direct connection, else an http proxy URL ("http://[user:password@]host:port").
  std::string proxy;
};

// How an exchange ended. Ignoring it would drop its failure.
struct [[nodiscard]] ClientResult {
  base::Error error;  // empty when the whole answer was read
  // The answer's head had arrived when the error struck.
  bool head_done = false;
  // The deadline ended the exchange.
  bool timed_out = false;
  // The error is one a callback returned, unchanged.
  bool callback_failed = false;
};

class Client {
 public:
  struct Options {
    std::string user_agent = "Go-http-client/1.1";
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(90);
    std::size_t max_idle = 100;
    std::size_t header_limit = AnswerReader::kDefaultHeaderLimit;
  };

  Client();
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads its answer, handing the head and the body
  // pieces to `callbacks` (on the client's thread, while the caller waits).
  // A connection that failed once it had been reused, before any byte of the
  // answer came, is replaced by a new one and the request sent again.
  ClientResult Do(const ClientRequest& request, std::chrono::steady_clock::time_point deadline,
                  AnswerCallbacks callbacks);

  // Whether this build speaks TLS.
  static bool HasTls();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
