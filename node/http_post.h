// The HTTP POST beneath the JSON-RPC client, on the client of lib/http.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace node {

// A hostile or broken validator must not exhaust a small device's memory.
inline constexpr std::size_t kMaxAnswerBody = 8 << 20;

// Posts `body` to `url` and returns the whole answer body, whatever its
// status. `limit` covers everything: connecting, redirects, headers and body.
base::Result<std::string> httpPost(const std::string& url, std::string_view body, std::chrono::nanoseconds limit);

// `url` without "user:password@", as a proxy's URL may be shown in an error.
std::string WithoutUserInfo(std::string_view url);

// The proxy for `url` from HTTP_PROXY/HTTPS_PROXY (either case), or "" for a
// direct connection: loopback and localhost targets never use one.
std::string ProxyFor(const std::string& url);

}  // namespace node
