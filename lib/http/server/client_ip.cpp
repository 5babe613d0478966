// The client address the access log shows. Forwarding headers are believed
// only when the peer is on loopback: a proxy on this machine may speak for
// its clients, but any other peer could write whatever address it likes into
// the operator's log.
#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>

#include "lib/base/strings.h"
#include "lib/http/server/context.h"

namespace http {

namespace {

struct IP {
  std::array<uint8_t, 16> bytes{};  // IPv4 as ::ffff:a.b.c.d
};

constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsV4(const IP& ip) {
  for (std::size_t i = 0; i < kV4InV6Prefix.size(); ++i) {
    if (ip.bytes[i] != kV4InV6Prefix[i]) return false;
  }
  return true;
}

// Dotted IPv4 as inet_pton reads it: four decimal numbers up to 255, no
// leading zeros. Read by hand: every request's peer goes through here.
bool ParseV4(std::string_view text, uint8_t* out) {
  std::size_t part = 0;
  unsigned value = 0;
  int digits = 0;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      if (digits > 0 && value == 0) return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 255) return false;
      ++digits;
    } else if (c == '.' && digits > 0 && part < 3) {
      out[part++] = static_cast<uint8_t>(value);
      value = 0;
      digits = 0;
    } else {
      return false;
    }
  }
  if (digits == 0 || part != 3) return false;
  out[3] = static_cast<uint8_t>(value);
  return true;
}

// Dotted IPv4 (no leading zeros) or IPv6 text without a zone.
std::optional<IP> ParseIP(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  IP ip;
  if (ParseV4(text, ip.bytes.data() + 12)) {
    std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), ip.bytes.begin());
    return ip;
  }
  char s[65];
  text.copy(s, text.size());
  s[text.size()] = 0;
  if (inet_pton(AF_INET, s, ip.bytes.data() + 12) == 1) {
    std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), ip.bytes.begin());
    return ip;
  }
  if (inet_pton(AF_INET6, s, ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

bool IsLoopback(const IP& ip) {
  if (IsV4(ip)) return ip.bytes[12] == 127;
  for (std::size_t i = 0; i < 15; ++i) {
    if (ip.bytes[i] != 0) return false;
  }
  return ip.bytes[15] == 1;
}

// IPv4 (and IPv4 seen through IPv6) as dotted decimal; IPv6 in lower-case hex
// with the longest run of two or more zero groups (the first of equal runs)
// written as "::".
std::string CanonicalText(const IP& ip) {
  if (IsV4(ip)) {
    std::string out;
    for (std::size_t i = 12; i < 16; ++i) {
      if (i > 12) out.push_back('.');
      const unsigned v = ip.bytes[i];
      if (v >= 100) out.push_back(static_cast<char>('0' + v / 100));
      if (v >= 10) out.push_back(static_cast<char>('0' + v / 10 % 10));
      out.push_back(static_cast<char>('0' + v % 10));
    }
    return out;
  }
  char buf[8];
  uint16_t groups[8];
  for (std::size_t i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(ip.bytes[2 * i] << 8 | ip.bytes[2 * i + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i >= 2 && j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out.append("::");
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    out.append(buf, std::to_chars(buf, buf + sizeof buf, groups[i], 16).ptr);
  }
  return out;
}

// The host of "host:port" or "[host]:port"; nothing when the text has no port
// or is malformed.
std::optional<std::string_view> SplitHost(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    const std::size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return std::nullopt;
    if (addr.find(':', close + 2) != std::string_view::npos) return std::nullopt;
    return addr.substr(1, close - 1);
  }
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = addr.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;
  return host;
}

// A forwarding header counts only when every comma-separated item is an IP
// address; then its first item (as written) is the client.
std::optional<std::string> FromForwardingHeader(std::string_view value) {
  if (value.empty()) return std::nullopt;
  const auto items = base::Split(value, ',');
  for (std::string_view item : items) {
    if (!ParseIP(base::TrimSpace(item))) return std::nullopt;
  }
  return std::string(base::TrimSpace(items.front()));
}

}  // namespace

PeerText MakePeerText(std::string_view remote_addr) {
  PeerText out;
  out.remote_addr.assign(remote_addr.data(), remote_addr.size());
  const auto host = SplitHost(base::TrimSpace(remote_addr));
  if (!host) return out;
  const auto peer = ParseIP(base::TrimSpace(*host));
  if (!peer) return out;
  out.known = true;
  out.loopback = IsLoopback(*peer);
  out.ip = CanonicalText(*peer);
  return out;
}

std::string Context::ClientIP() const {
  const PeerText* peer = request_.peer;
  PeerText own;
  if (peer == nullptr || peer->remote_addr != request_.remote_addr) {
    own = MakePeerText(request_.remote_addr);
    peer = &own;
  }
  if (!peer->known) return {};
  if (peer->loopback) {
    for (std::string_view name : {"X-Forwarded-For", "X-Real-IP"}) {
      if (auto forwarded = FromForwardingHeader(request_.Header(name))) return *forwarded;
    }
  }
  return peer->ip;
}

}  // namespace http
