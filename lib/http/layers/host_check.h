// A layer that keeps pages of other sites off a loopback server. A server that listens on loopback only is meant for
// programs on the same machine; a browser page from another site reaches it
// through a name the attacker makes resolve to 127.0.0.1 (DNS rebinding), and
// such a request still carries the attacker's name in its Host header.
#pragma once

#include <functional>
#include "lib/http/server/context.h"
#include "lib/http/server/host_header.h"

namespace http {

// A layer that answers 403 to a request whose Host header names something
// other than loopback while `listens_on_loopback()` is true; a request with
// no Host header, or an empty one, passes. With any other listen address
// every request passes.
HandlerFunc LoopbackHostCheck(std::function<bool()> listens_on_loopback);

}  // namespace http
