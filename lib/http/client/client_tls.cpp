/*
 * Lays an OpenSSL client stream over a connected socket and turns the outcome of the handshake
 * into one error. The context is made on first use and shared by later handshakes, while each
 * connection gets its own stream and verify record. With RN_HTTP_TLS off, the same members are
 * built, but the handshake only returns an error.
 */
#include "lib/http/client/client_tls.h"

#include "lib/base/coro.h"

#if RN_HTTP_TLS
#include <openssl/err.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#endif

namespace http::client_detail {

#if RN_HTTP_TLS

struct TlsClient::Context {
  asio::ssl::context ssl{asio::ssl::context::tls_client};
};

// Defaulted here and not in the header, because unique_ptr needs Context complete to destroy it.
TlsClient::TlsClient() = default;
TlsClient::~TlsClient() = default;

namespace {

base::Error HandshakeFailure(const Conn& c, const error_code& ec, const std::string& host) {
  if (!ec) return {};
  if (Conn::IsEnd(ec)) return base::Error("EOF");
  if (ec.category() == asio::error::get_ssl_category()) {
    return base::Error(tls::HandshakeError(static_cast<unsigned long>(ec.value()), *c.verify, host));
  }
  // The error is not OpenSSL's own here, so 0 stands in for its code and the record alone explains
  // the failure.
  if (c.verify->error != 0) return base::Error(tls::HandshakeError(0, *c.verify, host));
  return c.ReadError(ec);
}

}  // namespace

bool TlsClient::Built() { return true; }

asio::awaitable<StepError> TlsClient::Handshake(Conn& c, const std::string& host, Deadline& deadline) {
  if (!ctx_) {
    // A context that cannot be set up is tried again by the next handshake.
    auto made = std::make_unique<Context>();
    if (base::Error err = tls::Configure(made->ssl.native_handle())) co_return StepError{err};
    ctx_ = std::move(made);
  }
  c.verify = std::make_unique<tls::VerifyRecord>();
  // The socket moves into the stream, so c.sock must not be used from here on.
  c.tls = std::make_unique<boost::beast::ssl_stream<tcp::socket>>(std::move(c.sock), ctx_->ssl);
  if (base::Error err = tls::Prepare(c.tls->native_handle(), host, c.verify.get())) co_return StepError{err};
  // OpenSSL's error queue belongs to the thread; an entry left by earlier work could be taken for
  // this handshake's failure.
  ERR_clear_error();
  auto [ec] = co_await deadline.Guard(
      c.Socket(), c.tls->async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable)));
  // Asked before ec is read, so that running out of time is not reported as an ordinary read
  // error.
  if (StepError e = deadline.Expired()) co_return e;
  co_return StepError{HandshakeFailure(c, ec, host)};
}

#else  // RN_HTTP_TLS

struct TlsClient::Context {};

TlsClient::TlsClient() = default;
TlsClient::~TlsClient() = default;

bool TlsClient::Built() { return false; }

asio::awaitable<StepError> TlsClient::Handshake(Conn&, const std::string&, Deadline&) {
  co_return StepError{base::Error("tls: this program was built without TLS")};
}

#endif  // RN_HTTP_TLS

}  // namespace http::client_detail
