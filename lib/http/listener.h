// The listening socket and the loop that accepts connections.
#pragma once

#include <string>

#include "lib/base/error.h"
#include "lib/http/connection.h"

namespace http {

// Listens on "host:port" and serves every connection with `dispatcher` on
// the calling thread until accepting fails for good. Returns that error
// ("listen tcp 127.0.0.1:8001: bind: address already in use").
base::Error ServeListener(const std::string& address, Dispatcher& dispatcher);

}  // namespace http
