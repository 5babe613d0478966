#include "lib/http/client/client_pool.h"

#include <sys/socket.h>

#include <cerrno>

namespace http::client_detail {

// Out of the pool, still open.
void Pool::Unlist(const std::shared_ptr<Conn>& conn) {
  auto it = idle_.find(conn->key);
  if (it != idle_.end() && it->second == conn) idle_.erase(it);
  for (auto o = order_.begin(); o != order_.end(); ++o) {
    if (*o == conn) {
      order_.erase(o);
      break;
    }
  }
  conn->idle = false;
}

// Out of the pool and closed.
void Pool::Drop(const std::shared_ptr<Conn>& conn) {
  Unlist(conn);
  conn->Close();
}

std::shared_ptr<Conn> Pool::Take(const std::string& key) {
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  auto conn = it->second;
  Unlist(conn);
  conn->idle_timer.cancel();
  // Ends the watch for the server's close. Should the cancel fail, the
  // socket is broken, and the look below finds that.
  error_code ignored;
  conn->Socket().cancel(ignored);
  // A connection whose server has closed it, or sent something unasked,
  // cannot carry a request. After a whole answer a TLS server has nothing
  // more to say either: what waits there is most likely its close_notify.
  // A request written into a closing connection may or may not have been
  // acted on, and is not sent twice, so such a connection is not used.
  char byte;
  ssize_t n = ::recv(conn->Socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
    conn->Close();
    return nullptr;
  }
  return conn;
}

void Pool::Put(std::shared_ptr<Conn> conn) {
  if (auto it = idle_.find(conn->key); it != idle_.end()) Drop(it->second);
  while (!order_.empty() && order_.size() >= max_idle_) Drop(order_.front());
  if (max_idle_ == 0) {
    conn->Close();
    return;
  }
  conn->idle = true;
  idle_[conn->key] = conn;
  order_.push_back(conn);
  std::weak_ptr<Conn> weak = conn;
  auto expire = [this, weak](error_code ec) {
    auto c = weak.lock();
    if (!ec && c && c->idle) Drop(c);
  };
  conn->idle_timer.expires_after(idle_timeout_);
  conn->idle_timer.async_wait(expire);
  // Anything readable on an idle connection is its end (or bytes nobody
  // asked for): it is closed at once rather than at reuse.
  conn->Socket().async_wait(tcp::socket::wait_read, expire);
}

void Pool::CloseAll() {
  for (auto& [key, conn] : idle_) {
    conn->idle = false;
    conn->Close();
  }
  idle_.clear();
  order_.clear();
}

}  // namespace http::client_detail
