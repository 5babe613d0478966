// One exchange of the client: a request sent and its answer read under one
// deadline, on a kept connection or a new one (dialed, tunnelled through
// the proxy, under TLS as the route needs).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>

#include "lib/http/client/client.h"
#include "lib/http/client/client_answer.h"
#include "lib/http/client/client_pool.h"
#include "lib/http/client/client_tls.h"

namespace http::client_detail {

// What an exchange uses of its client; all of it is used on the client's
// thread only.
struct Services {
  asio::io_context& ioc;
  Pool& pool;
  TlsClient& tls;
  const Client::Options& options;
};

asio::awaitable<ClientResult> Exchange(Services s, ClientRequest req, std::chrono::steady_clock::time_point deadline,
                                       AnswerCallbacks cb);

}  // namespace http::client_detail
