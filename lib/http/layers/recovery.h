// The recovery layer: a failure in a later layer or handler becomes a 500.
#pragma once

#include <unistd.h>

#include <string>

#include "lib/http/server/context.h"

namespace http {

// Entries go to standard error.
HandlerFunc Recovery();
// Entries go to `fd`; for tests.
HandlerFunc Recovery(int fd);

// Whether a failure tells that the client went away (a broken pipe or a
// reset connection, by its errno): then there is nobody left to answer.
bool IsVanishedClient(const base::Error& err);

// The request line and headers as the vanished-client entry shows them,
// lines ending in CR LF and a blank line at the end. The value of every
// header whose name contains "auth", "token", "key", "secret", "session",
// "password" or "cookie" (in any case) is shown as "*"; control bytes are
// escaped (\t \r \n, \xNN for other C0 bytes and DEL, \u00NN for C1).
std::string RequestDump(const Request& req);

}  // namespace http
