/*
 * Checks Host values by their characters and by whether they name the local machine, and builds a
 * layer that answers 403 to other names while the listener callback reports loopback. Names are
 * compared as text or parsed as literal addresses, with no DNS lookup.
 */
#include "lib/http/host_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "lib/base/strings.h"

namespace http {

namespace {

// True for an empty string, so a host with no port, or with a bare trailing colon, passes.
bool IsDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// Tests characters only, not structure; an empty host passes.
bool ValidHostHeader(std::string_view host) {
  for (const char ch : host) {
    const auto c = static_cast<unsigned char>(ch);
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // unreserved, sub-delims, and ":" "[" "]" "%" of ports, IPv6 literals and escapes
    if (!alnum && std::string_view("-._~!$&'()*+,;=:[]%").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool IsLoopbackHost(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    // The address parser takes no brackets: "[::1]:8080" gives name "::1" and port "8080".
    name = host.substr(1, close - 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
    in6_addr a6{};
    if (!IsDigits(port) || ::inet_pton(AF_INET6, std::string(name).c_str(), &a6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  const auto colon = host.find(':');
  if (colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  if (!IsDigits(port)) return false;  // also a second colon: a bare IPv6 address is no Host
  if (base::EqualFoldASCII(name, "localhost") || base::EqualFoldASCII(name, "localhost.")) return true;
  in_addr a4{};
  if (::inet_pton(AF_INET, std::string(name).c_str(), &a4) != 1) return false;
  return (ntohl(a4.s_addr) >> 24) == 127;
}

HandlerFunc LoopbackHostCheck(std::function<bool()> listens_on_loopback) {
  return PassingLayer([listens_on_loopback = std::move(listens_on_loopback)](Context& ctx) -> Task {
    const std::string_view host = ctx.Req().Header("Host");
    // A request with an empty Host goes through. The callback is asked per request, so its answer
    // may change while the server runs.
    if (!host.empty() && listens_on_loopback() && !IsLoopbackHost(host)) {
      ctx.Abort();
      (void)co_await ctx.Data(403, "text/plain; charset=utf-8", "403 Forbidden: unknown host\n");  // the writer keeps the error; the layers before us see it
      co_return;
    }
    co_await ctx.Next();
  });
}

}  // namespace http
