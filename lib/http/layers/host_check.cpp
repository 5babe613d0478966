#include "lib/http/layers/host_check.h"

#include <string>

#include "lib/http/server/host_header.h"

namespace http {

namespace {

// A client sends the same Host on every request of a connection, and most
// clients of one server send the same one: the last answer is kept, per
// thread.
bool LoopbackHostCached(std::string_view host) {
  thread_local std::string last;
  thread_local bool last_loopback = false;
  if (last.empty() || host != last) {
    last_loopback = IsLoopbackHost(host);
    last.assign(host);
  }
  return last_loopback;
}

}  // namespace

HandlerFunc LoopbackHostCheck(std::function<bool()> listens_on_loopback) {
  return PassingLayer([listens_on_loopback = std::move(listens_on_loopback)](Context& ctx) -> Task {
    const std::string_view host = ctx.Req().Header("Host");
    if (!host.empty() && listens_on_loopback() && !LoopbackHostCached(host)) {
      ctx.Abort();
      co_await ctx.Data(403, "text/plain; charset=utf-8", "403 Forbidden: unknown host\n");
      co_return;
    }
    co_await ctx.Next();
  });
}

}  // namespace http
