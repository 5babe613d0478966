#include "lib/http/client/client.h"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <future>
#include <thread>

#include "lib/base/strings.h"
#include "lib/http/client/client_url.h"

#include "lib/http/client/client_pool.h"

#if RN_HTTP_TLS
#include <openssl/err.h>

#include <boost/asio/ssl/error.hpp>
#endif

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using client_detail::Conn;

namespace {

std::string ErrnoText(const error_code& ec) { return base::ToLowerASCII(ec.message()); }

std::string AddrText(const tcp::endpoint& ep) {
  auto a = ep.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}

std::string Base64(std::string_view in) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto byte = [&in](std::size_t i) -> unsigned { return i < in.size() ? static_cast<unsigned char>(in[i]) : 0U; };
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

std::string Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto hex = [](char c) {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

class Client::Impl {
 public:
  explicit Impl(Options o)
      : opts_(std::move(o)), guard_(asio::make_work_guard(ioc_)), pool_(opts_.idle_timeout, opts_.max_idle) {
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Impl() {
    asio::post(ioc_, [this] { pool_.CloseAll(); });
    guard_.reset();
    thread_.join();
  }

  ClientResult Do(const ClientRequest& req, Clock::time_point deadline, AnswerCallbacks cb) {
    // Shared, so the caller may leave as soon as the value is there.
    auto done = std::make_shared<std::promise<ClientResult>>();
    auto future = done->get_future();
    asio::co_spawn(ioc_, Exchange(req, deadline, std::move(cb)),
                   [done](std::exception_ptr e, ClientResult r) {
                     if (e) {
                       // Third-party code may throw (allocation, a TLS context that cannot be made).
                       r = ClientResult{};
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& ex) {
                         r.error = base::Error(std::string("http client: ") + ex.what());
                       } catch (...) {
                         r.error = base::Error("http client: unknown failure");
                       }
                     }
                     done->set_value(std::move(r));
                   });
    return future.get();
  }

 private:
  // What the deadline must cancel, as the exchange goes on.
  struct Watch {
    bool timed_out = false;
    tcp::resolver* resolver = nullptr;
    tcp::socket* socket = nullptr;
    void Cancel() {
      error_code ignored;
      if (resolver != nullptr) resolver->cancel();
      if (socket != nullptr) socket->cancel(ignored);
    }
  };

  struct Dialed {
    std::shared_ptr<Conn> conn;
    std::string error;  // the cause, when conn is null
  };

  asio::awaitable<Dialed> Dial(const std::string& host, const std::string& port, Watch& w) {
    Dialed d;
    std::vector<tcp::endpoint> eps;
    error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    unsigned long port_num = 0;
    for (char c : port) port_num = port_num > 65535 ? port_num : port_num * 10 + static_cast<unsigned long>(c - '0');
    if (port.empty() || port_num > 65535) {
      d.error = "dial tcp: address " + port + ": invalid port";
      co_return d;
    }
    if (!ec) {
      eps.emplace_back(addr, static_cast<unsigned short>(port_num));
    } else {
      tcp::resolver resolver(ioc_);
      w.resolver = &resolver;
      auto results = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
      w.resolver = nullptr;
      if (ec) {
        if (w.timed_out) co_return d;
        if (ec == asio::error::host_not_found || ec == asio::error::no_data) {
          d.error = "dial tcp: lookup " + host + ": no such host";
        } else if (ec == asio::error::host_not_found_try_again) {
          // No name server answered: the name may well exist.
          d.error = "dial tcp: lookup " + host + ": temporary failure in name resolution";
        } else {
          d.error = "dial tcp: lookup " + host + ": " + ErrnoText(ec);
        }
        co_return d;
      }
      for (const auto& r : results) eps.push_back(r.endpoint());
    }
    // The deadline may have passed while no operation was pending to cancel.
    if (w.timed_out) co_return d;
    std::string first_error;
    for (const auto& ep : eps) {
      tcp::socket s(ioc_);
      w.socket = &s;
      co_await s.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
      w.socket = nullptr;
      if (w.timed_out) co_return d;
      if (!ec) {
        s.set_option(tcp::no_delay(true), ec);
        error_code e1, e2;
        auto local = s.local_endpoint(e1);
        auto remote = s.remote_endpoint(e2);
        d.conn = std::make_shared<Conn>(std::move(s));
        if (!e1 && !e2) d.conn->addrs = AddrText(local) + "->" + AddrText(remote);
        co_return d;
      }
      if (first_error.empty()) first_error = "dial tcp " + AddrText(ep) + ": connect: " + ErrnoText(ec);
    }
    d.error = first_error.empty() ? "dial tcp: no address for " + host : first_error;
    co_return d;
  }

  static asio::awaitable<std::size_t> ReadSome(Conn& c, asio::mutable_buffer b, error_code& ec) {
#if RN_HTTP_TLS
    if (c.tls) co_return co_await c.tls->async_read_some(b, asio::redirect_error(asio::use_awaitable, ec));
#endif
    co_return co_await c.sock.async_read_some(b, asio::redirect_error(asio::use_awaitable, ec));
  }

  // Writes both buffers whole; gives how many bytes went out.
  static asio::awaitable<std::size_t> WriteAll(Conn& c, std::array<asio::const_buffer, 2> bufs, error_code& ec) {
#if RN_HTTP_TLS
    if (c.tls) co_return co_await asio::async_write(*c.tls, bufs, asio::redirect_error(asio::use_awaitable, ec));
#endif
    co_return co_await asio::async_write(c.sock, bufs, asio::redirect_error(asio::use_awaitable, ec));
  }

  static bool IsEof(const error_code& ec) {
#if RN_HTTP_TLS
    if (ec == asio::ssl::error::stream_truncated) return true;
#endif
    return ec == asio::error::eof;
  }

  // Reads one answer with `reader` until it is complete. An empty text is success.
  static asio::awaitable<std::string> ReadAnswer(Conn& c, AnswerReader& reader, Watch& w, bool& timed_out) {
    std::array<char, 16 * 1024> buf;
    while (!reader.Done()) {
      if (w.timed_out) {
        timed_out = true;
        co_return "timeout";
      }
      error_code ec;
      w.socket = &c.Socket();
      std::size_t n = co_await ReadSome(c, asio::buffer(buf), ec);
      w.socket = nullptr;
      if (n > 0) {
        if (base::Error err = reader.Feed(std::string_view(buf.data(), n))) co_return err.Text();
      }
      if (w.timed_out) {
        timed_out = true;
        co_return "timeout";
      }
      if (ec) {
        if (IsEof(ec)) {
          if (base::Error err = reader.Eof()) co_return err.Text();
          break;
        }
        co_return "read tcp " + c.addrs + ": read: " + ErrnoText(ec);
      }
    }
    co_return "";
  }

  // A CONNECT tunnel through the proxy to `authority`.
  asio::awaitable<std::string> Tunnel(Conn& c, const std::string& authority, const std::string& auth, Watch& w,
                                      bool& timed_out) {
    std::string head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\nUser-Agent: " +
                       opts_.user_agent + "\r\n" + auth + "\r\n";
    error_code ec;
    w.socket = &c.Socket();
    co_await WriteAll(c, {asio::buffer(head), asio::const_buffer()}, ec);
    w.socket = nullptr;
    if (w.timed_out) {
      timed_out = true;
      co_return "timeout";
    }
    if (ec) co_return "write tcp " + c.addrs + ": write: " + ErrnoText(ec);
    AnswerHead got;
    AnswerReader reader({[&got](const AnswerHead& h) {
                           got = h;
                           return base::Error();
                         },
                         nullptr},
                        /*head_request=*/true, opts_.header_limit);
    std::string err = co_await ReadAnswer(c, reader, w, timed_out);
    if (!err.empty()) co_return err;
    if (got.status != 200) co_return got.reason.empty() ? "unknown status code" : got.reason;
    co_return "";
  }

#if RN_HTTP_TLS
  asio::ssl::context* TlsContext(std::string& error) {
    if (!tls_ctx_) {
      auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
      if (base::Error err = tls::Configure(ctx->native_handle())) {
        error = err.Text();
        return nullptr;
      }
      tls_ctx_ = std::move(ctx);
    }
    return tls_ctx_.get();
  }

  asio::awaitable<std::string> Handshake(Conn& c, const std::string& host, Watch& w, bool& timed_out) {
    std::string error;
    asio::ssl::context* ctx = TlsContext(error);
    if (ctx == nullptr) co_return error;
    c.verify = std::make_unique<tls::VerifyRecord>();
    c.tls = std::make_unique<boost::beast::ssl_stream<tcp::socket>>(std::move(c.sock), *ctx);
    if (base::Error err = tls::Prepare(c.tls->native_handle(), host, c.verify.get())) co_return err.Text();
    error_code ec;
    ERR_clear_error();
    w.socket = &c.Socket();
    co_await c.tls->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    w.socket = nullptr;
    if (w.timed_out) {
      timed_out = true;
      co_return "timeout";
    }
    if (!ec) co_return "";
    if (IsEof(ec)) co_return "EOF";
    if (ec.category() == asio::error::get_ssl_category()) {
      co_return tls::HandshakeError(static_cast<unsigned long>(ec.value()), *c.verify, host);
    }
    if (c.verify->error != 0) co_return tls::HandshakeError(0, *c.verify, host);
    co_return "read tcp " + c.addrs + ": read: " + ErrnoText(ec);
  }
#endif

  // --- one exchange

  asio::awaitable<ClientResult> Exchange(ClientRequest req, Clock::time_point deadline, AnswerCallbacks cb) {
    ClientResult res;
    auto url = ParseUrl(req.url);
    if (!url) {
      res.error = url.Err();
      co_return res;
    }
    if (url->scheme != "http" && url->scheme != "https") {
      res.error = base::Error("unsupported protocol scheme \"" + url->scheme + "\"");
      co_return res;
    }
    if (url->host.empty()) {
      res.error = base::Error("http: no Host in request URL");
      co_return res;
    }
    const bool https = url->scheme == "https";
#if !RN_HTTP_TLS
    if (https) {
      res.error = base::Error("unsupported protocol scheme \"https\" (this program was built without TLS)");
      co_return res;
    }
#endif
    Url proxy;
    const bool proxied = !req.proxy.empty();
    std::string proxy_auth;  // the Proxy-Authorization line, if the proxy URL carries user information
    if (proxied) {
      auto p = ParseUrl(req.proxy);
      if (!p) {
        res.error = base::Error("proxyconnect tcp: invalid proxy URL: " + p.Err().Text());
        co_return res;
      }
      proxy = *p;
      if (proxy.scheme != "http") {
        res.error = base::Error("proxyconnect tcp: unsupported proxy scheme \"" + proxy.scheme + "\"");
        co_return res;
      }
      if (!proxy.userinfo.empty()) {
        proxy_auth = "Proxy-Authorization: Basic " + Base64(Unescape(proxy.userinfo)) + "\r\n";
      }
    }

    auto watch = std::make_shared<Watch>();
    asio::steady_timer timer(ioc_, deadline);
    timer.async_wait([watch](error_code ec) {
      if (ec) return;
      watch->timed_out = true;
      watch->Cancel();
    });
    struct CancelTimer {
      asio::steady_timer& t;
      ~CancelTimer() { t.cancel(); }
    } cancel_timer{timer};

    const std::string key = (proxied ? proxy.HostPort() + "|" : std::string("|")) + url->scheme + "://" + url->HostPort();
    // The request head, as Go writes it.
    const bool absolute_form = proxied && !https;
    std::string head = req.method + " " + (absolute_form ? url->String() : url->RequestTarget()) + " HTTP/1.1\r\n";
    head += "Host: " + url->HostHeader() + "\r\n";
    head += "User-Agent: " + opts_.user_agent + "\r\n";
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      head += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
    }
    if (absolute_form) head += proxy_auth;
    for (const auto& [k, v] : req.headers) head += k + ": " + v + "\r\n";
    head += "\r\n";

    for (int attempt = 0;; ++attempt) {
      bool timed_out = false;
      if (watch->timed_out) {
        res.timed_out = true;
        res.error = base::Error("timeout");
        co_return res;
      }
      auto conn = pool_.Take(key);
      const bool reused = conn != nullptr;
      if (!conn) {
        Dialed d;
        if (proxied) {
          d = co_await Dial(proxy.host, proxy.port, *watch);
        } else {
          d = co_await Dial(url->host, url->port, *watch);
        }
        if (watch->timed_out) {
          res.timed_out = true;
          res.error = base::Error("timeout");
          co_return res;
        }
        if (!d.conn) {
          res.error = base::Error(proxied ? "proxyconnect tcp: " + d.error : d.error);
          co_return res;
        }
        conn = d.conn;
        conn->key = key;
        if (proxied && https) {
          std::string err = co_await Tunnel(*conn, url->HostPort(), proxy_auth, *watch, timed_out);
          if (!err.empty()) {
            conn->Close();
            res.timed_out = timed_out;
            res.error = base::Error(err);
            co_return res;
          }
        }
#if RN_HTTP_TLS
        if (https) {
          std::string err = co_await Handshake(*conn, url->host, *watch, timed_out);
          if (!err.empty()) {
            conn->Close();
            res.timed_out = timed_out;
            res.error = base::Error(err);
            co_return res;
          }
        }
#endif
      }

      error_code ec;
      watch->socket = &conn->Socket();
      const std::size_t written =
          co_await WriteAll(*conn, {asio::buffer(head), asio::buffer(req.body.data(), req.body.size())}, ec);
      watch->socket = nullptr;
      if (watch->timed_out) {
        conn->Close();
        res.timed_out = true;
        res.error = base::Error("timeout");
        co_return res;
      }
      std::string err;
      AnswerReader reader({[&res, &cb](const AnswerHead& h) {
                             res.head_done = true;
                             return cb.on_head ? cb.on_head(h) : base::Error();
                           },
                           cb.on_body},
                          req.method == "HEAD", opts_.header_limit);
      if (ec) {
        // The server may have answered before it stopped reading: Go reports
        // what the answer says rather than the failed write, where it can.
        err = "write tcp " + conn->addrs + ": write: " + ErrnoText(ec);
      } else {
        err = co_await ReadAnswer(*conn, reader, *watch, timed_out);
      }
      if (err.empty()) {
        if (reader.Reusable()) {
          pool_.Put(conn);
        } else {
          conn->Close();
        }
        co_return res;
      }
      conn->Close();
      // A kept connection that failed before a byte of the request went out
      // cannot have carried it: once more on a new one. Once anything was
      // sent the server may have acted on it, and a request such as a claim
      // must not be made twice, so the failure is the caller's.
      if (reused && attempt == 0 && !timed_out && written == 0) continue;
      res.timed_out = timed_out;
      res.callback_failed = reader.CallbackFailed();
      res.error = base::Error(err);
      co_return res;
    }
  }

  Options opts_;
  asio::io_context ioc_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  client_detail::Pool pool_;
#if RN_HTTP_TLS
  std::unique_ptr<asio::ssl::context> tls_ctx_;
#endif
  std::thread thread_;
};

Client::Client() : Client(Options{}) {}
Client::Client(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Client::~Client() = default;

ClientResult Client::Do(const ClientRequest& request, Clock::time_point deadline, AnswerCallbacks callbacks) {
  return impl_->Do(request, deadline, std::move(callbacks));
}

bool Client::HasTls() {
#if RN_HTTP_TLS
  return true;
#else
  return false;
#endif
}

}  // namespace http
