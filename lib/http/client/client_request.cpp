/*
 * Turns a request into a route: the checked target and proxy URLs, the pool key and the head bytes
 * to send. Exchange plans the route first, so a bad URL or scheme fails before a connection is
 * taken or dialed. PlanRoute fills in the URLs and flags before it builds the key and heads, which
 * read them.
 */
#include "lib/http/client/client_request.h"

#include "lib/codec/base64.h"
#include "lib/codec/percent.h"

namespace http::client_detail {
namespace {

base::Result<Url> TargetUrl(const std::string& text, bool tls_built) {
  auto url = ParseUrl(text);
  if (!url) return url.Err();
  if (url->scheme != "http" && url->scheme != "https") {
    return base::Error("unsupported protocol scheme \"" + url->scheme + "\"");
  }
  if (url->host.empty()) return base::Error("http: no Host in request URL");
  if (url->scheme == "https" && !tls_built) {
    return base::Error("unsupported protocol scheme \"https\" (this program was built without TLS)");
  }
  return url;
}

// Errors here carry the prefix that Open gives a failed dial to the proxy, so they are not
// mistaken for the target's.
base::Result<Url> ProxyUrl(const std::string& text) {
  auto proxy = ParseUrl(text);
  if (!proxy) return base::Error("proxyconnect tcp: invalid proxy URL: " + proxy.Err().Text());
  if (proxy->scheme != "http") {
    return base::Error("proxyconnect tcp: unsupported proxy scheme \"" + proxy->scheme + "\"");
  }
  return proxy;
}

// The Proxy-Authorization line for a proxy URL's "user:password", or "".
// A "%" that begins no escape is taken as it is rather than refused.
std::string ProxyAuthorization(const Url& proxy) {
  if (proxy.userinfo.empty()) return "";
  // Escapes are undone before encoding: "user:p%40ss" is sent as the Base64 of "user:p@ss".
  return "Proxy-Authorization: Basic " + codec::EncodeBase64(codec::PercentDecodeLenient(proxy.userinfo)) + "\r\n";
}

std::string RequestHead(const Route& r, const ClientRequest& req, const std::string& user_agent,
                        const std::string& proxy_auth) {
  // A plain http proxy needs the whole URL to know where to forward; under https the target itself
  // reads this head, inside the tunnel.
  const bool absolute_form = r.proxied && !r.https;
  std::string head = req.method + " " + (absolute_form ? r.url.String() : r.url.RequestTarget()) + " HTTP/1.1\r\n";
  head += "Host: " + r.url.HostHeader() + "\r\n";
  head += "User-Agent: " + user_agent + "\r\n";
  // A POST without a body still states "Content-Length: 0", while a GET without one has no such
  // line.
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    head += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  }
  // For https the credentials go in the CONNECT head instead, so the target never receives them.
  if (absolute_form) head += proxy_auth;
  for (const auto& [k, v] : req.headers) head += k + ": " + v + "\r\n";
  head += "\r\n";
  return head;
}

std::string ConnectHead(const Route& r, const std::string& user_agent, const std::string& proxy_auth) {
  const std::string authority = r.url.HostPort();
  // proxy_auth is empty or ends its own line, so the last CRLF is the blank line either way.
  return "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\nUser-Agent: " + user_agent + "\r\n" +
         proxy_auth + "\r\n";
}

}  // namespace

base::Result<Route> PlanRoute(const ClientRequest& req, const std::string& user_agent, bool tls_built) {
  Route r;
  auto url = TargetUrl(req.url, tls_built);
  if (!url) return url.Err();
  r.url = std::move(*url);
  r.https = r.url.scheme == "https";
  r.proxied = !req.proxy.empty();
  if (r.proxied) {
    auto proxy = ProxyUrl(req.proxy);
    if (!proxy) return proxy.Err();
    r.proxy = std::move(*proxy);
  }
  // The scheme keeps a TLS connection from being reused for plain http to the same host and port.
  r.key = (r.proxied ? r.proxy.HostPort() + "|" : std::string("|")) + r.url.scheme + "://" + r.url.HostPort();
  const std::string proxy_auth = r.proxied ? ProxyAuthorization(r.proxy) : "";
  r.head = RequestHead(r, req, user_agent, proxy_auth);
  if (r.Tunnelled()) r.connect_head = ConnectHead(r, user_agent, proxy_auth);
  return r;
}

}  // namespace http::client_detail
