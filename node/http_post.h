// The HTTP POST beneath the JSON-RPC client, on the client of lib/http.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace http {
class Client;
}

namespace node {

// A hostile or broken validator must not exhaust a small device's memory.
inline constexpr std::size_t kMaxAnswerBody = 8 << 20;

// A POST's answer body, or its failure and whether an answer came before
// it: a body that breaks off or does not decode did; a refused connection,
// a deadline passed, a redirect that leads nowhere or a body over the
// budget (given up on, as if none came) did not.
struct [[nodiscard]] PostOutcome {
  base::Result<std::string> body;
  bool answered = false;
};

// Posts `body` to `url` through `client` (whose pool keeps the connection
// for the next call) and returns the whole answer body, whatever its
// status. `limit` covers everything: connecting, redirects, headers and body.
PostOutcome httpPost(http::Client& client, const std::string& url, std::string_view body,
                     std::chrono::nanoseconds limit);

// `url` without "user:password@", as a proxy's URL may be shown in an error.
std::string WithoutUserInfo(std::string_view url);

// The proxy for `url` from HTTP_PROXY/HTTPS_PROXY (either case), or "" for a
// direct connection: loopback and localhost targets never use one.
std::string ProxyFor(const std::string& url);

}  // namespace node
