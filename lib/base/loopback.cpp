/*
 * Recognises loopback addresses from text or bytes. Text is tried as IPv4 first and then as IPv6,
 * whose bytes go to IsLoopbackBytes.
 */
#include "lib/base/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "lib/base/strings.h"

namespace base {

bool IsLoopbackBytes(const std::array<std::uint8_t, 16>& ip) {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.data(), kMapped, sizeof kMapped) == 0) return ip[12] == 127;
  for (std::size_t i = 0; i < 15; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[15] == 1;
}

bool IsLoopbackAddress(std::string_view text, bool allow_localhost) {
  if (allow_localhost && EqualFoldASCII(text, "localhost")) return true;
  // inet_pton needs a terminating NUL, which a view does not promise.
  const std::string s(text);
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) != 1) return false;
  std::array<std::uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), v6.s6_addr, bytes.size());
  return IsLoopbackBytes(bytes);
}

}  // namespace base
