// The recovery layer: a failure in a later layer or handler becomes a 500.
#pragma once

#include <unistd.h>

#include <string>

#include "lib/http/context.h"

namespace http {

// Entries go to standard error.
HandlerFunc Recovery();
// Entries go to `fd`; for tests.
HandlerFunc Recovery(int fd);

// Whether a failure's text tells that the client went away (a broken pipe or
// a reset connection): then there is nobody left to answer.
bool IsVanishedClient(std::string_view error_text);

// The request line and headers as the vanished-client entry shows them,
// lines ending in CR LF and a blank line at the end; credentials (the
// Authorization, Proxy-Authorization and Cookie headers) are shown as "*".
std::string RequestDump(const Request& req);

}  // namespace http
