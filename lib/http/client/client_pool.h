// The pool that keeps the client's idle connections for reuse: one per key
// (host, port and proxy), closed after the idle timeout, when their server
// closes them, or when more than the limit are idle (oldest first). Used
// only on the client's own thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "lib/http/client/client_conn.h"

namespace http::client_detail {

class Pool {
 public:
  Pool(std::chrono::milliseconds idle_timeout, std::size_t max_idle)
      : idle_timeout_(idle_timeout), max_idle_(max_idle) {}

  // An idle connection for `key` that can still carry a request, or null.
  std::shared_ptr<Conn> Take(const std::string& key);
  // Keeps a connection whose answer was read whole, for the next request.
  void Put(std::shared_ptr<Conn> conn);
  void CloseAll();

 private:
  void Unlist(const std::shared_ptr<Conn>& conn);
  void Drop(const std::shared_ptr<Conn>& conn);

  std::chrono::milliseconds idle_timeout_;
  std::size_t max_idle_;
  std::map<std::string, std::shared_ptr<Conn>> idle_;
  std::deque<std::shared_ptr<Conn>> order_;  // idle connections, oldest first
};

}  // namespace http::client_detail
