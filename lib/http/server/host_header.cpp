/*
 * Two separate checks on a Host value: one tests its bytes against a table built at compile time,
 * the other splits off the port and decides whether the rest means loopback. No name is looked up;
 * only "localhost" or a numeric address can match.
 */
#include "lib/http/server/host_header.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <string>

#include "lib/base/strings.h"

namespace http {

namespace {

// True for an empty string, so a missing port and a bare trailing colon both pass.
bool IsDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The bytes a Host value may hold: letters, digits, the unreserved marks,
// the sub-delims, and ":" "[" "]" "%" of ports, IPv6 literals and escapes.
constexpr std::array<bool, 256> kHostBytes = [] {
  std::array<bool, 256> ok{};
  for (int c = 'a'; c <= 'z'; ++c) ok[static_cast<std::size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) ok[static_cast<std::size_t>(c)] = true;
  for (int c = '0'; c <= '9'; ++c) ok[static_cast<std::size_t>(c)] = true;
  for (const char c : std::string_view("-._~!$&'()*+,;=:[]%")) ok[static_cast<unsigned char>(c)] = true;
  return ok;
}();

}  // namespace

bool ValidHostHeader(std::string_view host) {
  for (const char ch : host) {
    // Without the cast, bytes above 127 could become negative indexes where char is signed.
    if (!kHostBytes[static_cast<unsigned char>(ch)]) return false;
  }
  return true;
}

bool IsLoopbackHost(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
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

}  // namespace http
