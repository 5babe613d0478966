// The client's TLS as the exchange sees it: one context for every
// connection, made by the first https connection, and the handshake that
// puts TLS over a new connection. A build without TLS (RN_HTTP_TLS=0) has
// the same interface and refuses every handshake, though the client never
// gets that far: it refuses an https target before it connects.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "lib/http/client/client_conn.h"
#include "lib/http/client/client_deadline.h"

namespace http::client_detail {

class TlsClient {
 public:
  TlsClient();
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // Whether this build speaks TLS.
  static bool Built();

  // Puts TLS over `conn`, a new connection to `host` (directly or through a
  // proxy's tunnel), and shakes hands under the deadline. Failures read like
  // Go's: "tls: failed to verify certificate: x509: ...", "EOF".
  asio::awaitable<StepError> Handshake(Conn& conn, const std::string& host, Deadline& deadline);

 private:
  struct Context;  // OpenSSL's, in a build with TLS
  std::unique_ptr<Context> ctx_;
};

}  // namespace http::client_detail
