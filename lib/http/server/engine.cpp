#include "lib/http/server/engine.h"

#include <csignal>
#include <mutex>
#include <vector>

#include "lib/http/server/connection.h"
#include "lib/http/server/listener.h"
#include "lib/http/server/router.h"
#include "lib/http/server/clean_path.h"
#include "lib/http/server/url.h"

namespace http {

namespace {

// The cleaned X-Forwarded-Prefix: only path characters survive, so a proxy
// header cannot turn the redirect into one to another host.
std::string ForwardedPrefix(std::string_view header) {
  std::string safe;
  for (char c : header) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
              c == '_' || c == '.';
    if (ok) safe.push_back(c);
  }
  std::string cleaned = CleanPath(safe);
  if (cleaned == "." || cleaned == "/") return {};
  if (cleaned.front() != '/') cleaned.insert(cleaned.begin(), '/');
  return cleaned;
}

}  // namespace

struct Engine::Impl final : Dispatcher {
  explicit Impl(ServerLimits limits) : listener(*this, limits) {}

  HandlersChain middleware;
  Router router;

  // Contexts waiting for a request. Only a few are kept: a burst of
  // connections needs many at once, and the memory they hold after it is
  // better given back.
  static constexpr std::size_t kMaxIdleContexts = 64;
  std::mutex pool_mutex;
  std::vector<std::unique_ptr<Context>> pool;
  // Last: the connections it may still hold give their contexts back as they end.
  Listener listener;

  Context* AcquireContext() override {
    {
      std::lock_guard<std::mutex> lock(pool_mutex);
      if (!pool.empty()) {
        Context* ctx = pool.back().release();
        pool.pop_back();
        return ctx;
      }
    }
    return new Context();
  }

  void ReleaseContext(Context* ctx) override {
    std::unique_ptr<Context> owned(ctx);
    owned->Recycle();
    std::lock_guard<std::mutex> lock(pool_mutex);
    if (pool.size() < kMaxIdleContexts) pool.push_back(std::move(owned));
  }

  Task Dispatch(Context& ctx) override {
    ResponseWriter& base_writer = ctx.Writer();
    const Request& req = ctx.Req();
    Router::Lookup found = router.Find(req.method, req.path);
    switch (found.kind) {
      case Router::Lookup::kMatch:
        ctx.SetChain(found.chain);
        co_await ctx.Next();
        if (!base_writer.Written()) co_await base_writer.WriteHeaderNow();
        co_return;
      case Router::Lookup::kRedirect: {
        std::string location = ForwardedPrefix(req.Header("X-Forwarded-Prefix")) + found.location;
        if (!req.raw_query.empty()) location += "?" + req.raw_query;
        base_writer.Header().set(beast::http::field::location, location);
        // GET keeps its method on a permanent redirect; anything with a body
        // must be repeated as it was, which only 307 promises.
        base_writer.WriteHeader(req.method == "GET" ? 301 : 307);
        co_await base_writer.WriteHeaderNow();
        co_return;
      }
      case Router::Lookup::kNotFound:
        break;
    }
    base_writer.WriteHeader(404);
    ctx.SetChain(&middleware);
    co_await ctx.Next();
    if (base_writer.Written()) co_return;
    if (base_writer.Status() == 404) {
      base_writer.Header().set(beast::http::field::content_type, "text/plain");
      co_await base_writer.Write("404 page not found");
    } else {
      co_await base_writer.WriteHeaderNow();
    }
  }
};

Engine::Engine(ServerLimits limits) : impl_(std::make_unique<Impl>(limits)) {}
Engine::~Engine() = default;

void Engine::Use(HandlerFunc middleware) { impl_->middleware.push_back(std::move(middleware)); }

void Engine::Handle(const std::string& method, const std::string& path, HandlerFunc handler) {
  HandlersChain chain = impl_->middleware;
  chain.push_back(std::move(handler));
  impl_->router.Add(method, path, std::move(chain));
}

void Engine::HandleAnyPath(const std::string& method, HandlerFunc handler) {
  HandlersChain chain = impl_->middleware;
  chain.push_back(std::move(handler));
  impl_->router.AddAnyPath(method, std::move(chain));
}

base::Error Engine::Listen(const std::string& address) {
  base::Result<uint16_t> bound = Bind(address);
  if (!bound) return bound.Err();
  return Serve();
}

base::Result<uint16_t> Engine::Bind(const std::string& address) { return impl_->listener.Bind(address); }

base::Error Engine::Serve() {
  // A peer that vanishes mid-write must give an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  return impl_->listener.Serve();
}

void Engine::Stop() { impl_->listener.Stop(); }

void Engine::Every(std::chrono::milliseconds period, std::function<void()> tick) {
  impl_->listener.Every(period, std::move(tick));
}

bool Engine::ListensOnLoopback() const { return impl_->listener.Loopback(); }

}  // namespace http
