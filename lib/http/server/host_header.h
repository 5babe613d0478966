// The request's Host header: whether its value has a host's form, and
// whether it names this machine's loopback interface.
#pragma once

#include <string_view>

namespace http {

// Whether a Host header value has the form of a host with an optional port:
// only the bytes a registered name, an IPv4 address or a bracketed IPv6
// address and a port can hold (no blanks, no control bytes). An empty value
// is well-formed.
bool ValidHostHeader(std::string_view host);

// Whether `host` (a Host header value) is "localhost", an address in
// 127.0.0.0/8 or the IPv6 loopback address in brackets, each with or
// without a port.
bool IsLoopbackHost(std::string_view host);

}  // namespace http
