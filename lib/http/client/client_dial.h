// A new TCP connection to a host and port: the name looked up unless it is
// an address, then each address tried in turn. The failures read like Go's:
// "dial tcp 127.0.0.1:8000: connect: connection refused", "dial tcp: lookup
// HOST: no such host".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "lib/http/client/client_conn.h"
#include "lib/http/client/client_deadline.h"

namespace http::client_detail {

// A new connection, or why there is none.
struct [[nodiscard]] NewConn {
  std::shared_ptr<Conn> conn;
  StepError failure;  // set when conn is null
};

asio::awaitable<NewConn> Dial(asio::io_context& ioc, const std::string& host, const std::string& port,
                              Deadline& deadline);

}  // namespace http::client_detail
