// What one request needs before any connection is made: its URL and proxy
// checked, where it goes, and the heads it sends, written as Go writes them.
#pragma once

#include <string>

#include "lib/base/error.h"
#include "lib/http/client/client.h"
#include "lib/http/client/client_url.h"

namespace http::client_detail {

struct Route {
  Url url;
  bool https = false;
  bool proxied = false;
  Url proxy;                 // when proxied
  std::string key;           // of the pool: proxy, scheme, host and port
  std::string head;          // the request's head, through the blank line
  std::string connect_head;  // the CONNECT request of a tunnel, when the route needs one

  // Where the connection goes: the proxy, if any, else the target.
  const Url& DialTo() const { return proxied ? proxy : url; }
  // An https target through a proxy goes through a CONNECT tunnel; an http
  // one is asked of the proxy in absolute form.
  bool Tunnelled() const { return proxied && https; }
};

// Fails with Go's words: "unsupported protocol scheme \"ftp\"", "http: no
// Host in request URL", "proxyconnect tcp: invalid proxy URL: ...".
base::Result<Route> PlanRoute(const ClientRequest& req, const std::string& user_agent, bool tls_built);

}  // namespace http::client_detail
