// The request's Host header: its form, and whether it names this machine's
// loopback interface. A server that listens on loopback only is meant for
// programs on the same machine; a browser page from another site reaches it
// through a name the attacker makes resolve to 127.0.0.1 (DNS rebinding), and
// such a request still carries the attacker's name in its Host header.
#pragma once

#include <functional>
#include <string_view>

#include "lib/http/context.h"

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

// A layer that answers 403 to a request whose Host header names something
// other than loopback while `listens_on_loopback()` is true; a request with
// no Host header, or an empty one, passes. With any other listen address
// every request passes.
HandlerFunc LoopbackHostCheck(std::function<bool()> listens_on_loopback);

}  // namespace http
