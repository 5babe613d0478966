// The client's TLS settings on OpenSSL (in builds with TLS only): the
// trusted certificates of the system, the checks of a server's certificate,
// and error texts that name the cause of a failed handshake the way Go's
// client does ("x509: certificate signed by unknown authority", "x509:
// certificate is valid for a.example, not b.example", "remote error: tls:
// handshake failure"...).
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "lib/base/error.h"

namespace http::tls {

// Trust: SSL_CERT_FILE or else the first bundle found in the usual places
// (/etc/ssl/certs/ca-certificates.crt, /etc/pki/tls/certs/ca-bundle.crt,
// /etc/ssl/cert.pem ...), plus the hashed directories of SSL_CERT_DIR
// (colon-separated) or else /etc/ssl/certs and /etc/pki/tls/certs. Any
// trusted certificate anchors a chain, as in Go. TLS 1.2 at least, ALPN
// offering http/1.1 only.
base::Error Configure(SSL_CTX* ctx);

// What the certificate checks found on one connection.
struct VerifyRecord {
  int error = 0;  // X509_V_OK when nothing failed
  int depth = -1;
  X509* cert = nullptr;  // the certificate that failed (a reference of ours)
  VerifyRecord() = default;
  VerifyRecord(const VerifyRecord&) = delete;
  VerifyRecord& operator=(const VerifyRecord&) = delete;
  ~VerifyRecord();
};

// Sets the server name (SNI, for names only) and the name or address the
// certificate must be valid for, and where the checks report to.
base::Error Prepare(SSL* ssl, const std::string& host, VerifyRecord* record);

// The text of a failed handshake from OpenSSL's error code (0 when the
// failure carries none) and what the checks recorded.
std::string HandshakeError(unsigned long code, const VerifyRecord& record, const std::string& host);

}  // namespace http::tls
