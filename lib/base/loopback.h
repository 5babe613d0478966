// Whether an address is this machine's loopback: 127.0.0.0/8, ::1, or an
// IPv4 loopback address written in IPv6 form (::ffff:127.0.0.1).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace base {

// An address as IPv6 bytes, IPv4 ones in their mapped form.
bool IsLoopbackBytes(const std::array<std::uint8_t, 16>& ip);

// An address in text: dotted IPv4 or IPv6 without brackets, and, when
// `allow_localhost`, the name "localhost" in any case. Anything else is not.
bool IsLoopbackAddress(std::string_view text, bool allow_localhost);

}  // namespace base
