#include "lib/http/client/client_deadline.h"

namespace http::client_detail {

using boost::system::error_code;

void Deadline::Watch::Cancel() {
  // An operation that cannot be cancelled ends on its own; the step sees
  // the deadline passed either way.
  error_code ignored;
  if (resolver != nullptr) resolver->cancel();
  if (socket != nullptr) socket->cancel(ignored);
}

Deadline::Deadline(asio::io_context& ioc, std::chrono::steady_clock::time_point at) : timer_(ioc, at) {
  timer_.async_wait([watch = watch_](error_code ec) {
    if (ec) return;
    watch->passed = true;
    watch->Cancel();
  });
}

Deadline::~Deadline() { timer_.cancel(); }

StepError Deadline::Expired() const {
  if (!watch_->passed) return {};
  return {base::Error("timeout"), true};
}

}  // namespace http::client_detail
