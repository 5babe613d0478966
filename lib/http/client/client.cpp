/*
 * Turns an asynchronous exchange into a blocking call. Each client owns an io_context run by one
 * thread; Do spawns the exchange coroutine there and waits on a future that the completion handler
 * fills. The pool and the TLS state serve the client's exchanges in turn, and the destructor
 * closes the pool on that same thread before joining it.
 */
#include "lib/http/client/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <future>
#include <thread>

#include "lib/base/coro.h"
#include "lib/http/client/client_exchange.h"
#include "lib/http/client/client_pool.h"
#include "lib/http/client/client_tls.h"

namespace http {

namespace asio = boost::asio;

class Client::Impl {
 public:
  explicit Impl(Options o)
      : opts_(std::move(o)), guard_(asio::make_work_guard(ioc_)), pool_(opts_.idle_timeout, opts_.max_idle) {
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Impl() {
    // Posted before the guard goes, so run() cannot return without closing the pool; the join then
    // keeps the members alive until the thread is done with them.
    asio::post(ioc_, [this] { pool_.CloseAll(); });
    guard_.reset();
    thread_.join();
  }

  ClientResult Do(const ClientRequest& req, std::chrono::steady_clock::time_point deadline, AnswerCallbacks cb) {
    // Shared, so the caller may leave as soon as the value is there.
    auto done = std::make_shared<std::promise<ClientResult>>();
    auto future = done->get_future();
    client_detail::Services services{ioc_, pool_, tls_, opts_};
    asio::co_spawn(ioc_, client_detail::Exchange(services, req, deadline, std::move(cb)),
                   [done](std::exception_ptr e, ClientResult r) {
                     // Without this an exception would reach the caller as an empty error, which
                     // means success.
                     if (e) r = Thrown(e);
                     done->set_value(std::move(r));
                   });
    // The exchange needs the client's thread, so a callback that called Do on the same client
    // would wait forever.
    return future.get();
  }

 private:
  // Third-party code may throw (allocation, a TLS context that cannot be made).
  static ClientResult Thrown(std::exception_ptr e) {
    ClientResult r;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      r.error = base::Error(std::string("http client: ") + ex.what());
    } catch (...) {
      r.error = base::Error("http client: unknown failure");
    }
    return r;
  }

  // The order matters: pool_ is built from opts_ and guard_ from ioc_, and the thread starts in
  // the constructor's body, when the members it uses exist.
  Options opts_;
  asio::io_context ioc_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  client_detail::Pool pool_;
  client_detail::TlsClient tls_;
  std::thread thread_;
};

Client::Client() : Client(Options{}) {}
Client::Client(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Client::~Client() = default;

ClientResult Client::Do(const ClientRequest& request, std::chrono::steady_clock::time_point deadline,
                        AnswerCallbacks callbacks) {
  return impl_->Do(request, deadline, std::move(callbacks));
}

bool Client::HasTls() { return client_detail::TlsClient::Built(); }

}  // namespace http
