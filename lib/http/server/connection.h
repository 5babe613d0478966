// One connection, served by one coroutine: requests are read one after
// another, each dispatched through a pooled context, answered in order.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "lib/http/server/connection_set.h"
#include "lib/http/server/context.h"
#include "lib/http/server/server_limits.h"

namespace http {

// What a connection needs from the engine.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual Context* AcquireContext() = 0;
  virtual void ReleaseContext(Context* ctx) = 0;
  // Routes the request of `ctx` and runs its chain; `ctx.Writer()` is the
  // connection's writer when it is called.
  virtual Task Dispatch(Context& ctx) = 0;
};

// Request bodies nobody read are read and thrown away up to this many bytes
// so that the connection can carry the next request; a longer one closes it.
inline constexpr std::size_t kMaxDrainBytes = std::size_t{1} << 20;

// Serves the connection until the peer closes it, a request asks for the
// close, an error ends it, or `set` closes it (too long a wait, or room for
// another). The connection stays in `set` while it lives. Never throws.
Task ServeConnection(asio::ip::tcp::socket socket, Dispatcher& dispatcher, ConnectionSet& set,
                     const ServerLimits& limits);

// "ip:port", or "[ip]:port" for IPv6; an IPv4 peer seen through an IPv6
// socket is shown as plain IPv4.
std::string EndpointText(const asio::ip::tcp::endpoint& ep);

}  // namespace http
