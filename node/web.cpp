// The local web service: the pipeline, the CORS layer and the status call.
#include <boost/multiprecision/cpp_int.hpp>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/check.h"
#include "lib/base/strings.h"
#include "lib/http/layers/default_engine.h"
#include "lib/http/files/file_server.h"
#include "lib/http/layers/gzip.h"
#include "lib/http/layers/host_check.h"
#include "lib/json/json.h"
#include "node/cache.h"
#include "node/ledger/ledger_routes.h"
#include "node/monitor.h"
#include "node/services.h"
#include "node/web.h"

namespace node {

namespace {

// The status answer. Members are written in this order, and each but Id only
// when it holds something.
struct NodeStatusResp {
  const std::optional<boost::multiprecision::uint256_t>* Amount = nullptr;
  std::string BeneficiaryAddress;
  uint32_t Id = 0;
  std::string Data;
  std::string PackedData;
};

std::string WriteNodeStatusResp(const NodeStatusResp& r) {
  json::Writer w;
  w.BeginObject();
  if (r.Amount != nullptr && r.Amount->has_value()) {
    w.Key("Amount");
    w.Number((*r.Amount)->str());  // every digit, never a quoted text
  }
  if (!r.BeneficiaryAddress.empty()) {
    w.Key("BeneficiaryAddress");
    w.String(r.BeneficiaryAddress);
  }
  w.Key("Id");
  w.Uint(r.Id);
  if (!r.Data.empty()) {
    w.Key("Data");
    w.String(r.Data);
  }
  if (!r.PackedData.empty()) {
    w.Key("PackedData");
    w.String(r.PackedData);
  }
  w.EndObject();
  return w.Take();
}

struct StatusAnswer {
  int status = 200;
  std::string body;
  // The body as the gzip layer at its default level sends it, made once
  // with the answer instead of on every request that accepts gzip.
  http::GzipForm gzip;
};

StatusAnswer BuildStatusAnswer(const std::string& data) {
  common::Check check;
  if (!data.empty()) {
    if (base::Error err = check.DecodeFromString(data)) {
      json::Writer w;
      w.BeginObject();
      w.Key("error");
      w.String(err.Text());
      w.EndObject();
      return {500, w.Take(), {}};
    }
  }
  NodeStatusResp resp;
  resp.Amount = &check.Amount;
  resp.BeneficiaryAddress = check.To;
  resp.Id = check.Id;
  resp.Data = data;
  resp.PackedData = base::HexLower(check.Packed);
  return {200, WriteNodeStatusResp(resp), {}};
}

// The answer depends on the proof text alone, so the last one is kept for
// the next request that finds the same text in the cache. The text is read
// in place under the read side of the lock, never copied whole: a hostile
// validator's megabytes would otherwise stand in memory twice more. Only
// the claim thread's store waits meanwhile, and a text over the proof's
// budget fails to decode within its first bytes or is decoded once. The web
// server runs on one thread; a memo per thread needs no lock and stays
// correct if that ever changes. Answers are shared, not overwritten,
// because a request still writing one may be suspended while another
// replaces the memo. A text larger than any real proof is not kept as the
// memo's key.
constexpr std::size_t kMemoLimit = 64 * 1024;

std::shared_ptr<const StatusAnswer> CurrentStatusAnswer() {
  thread_local std::string memo_data;
  thread_local std::shared_ptr<const StatusAnswer> memo;
  std::shared_lock lock(cacheLock);
  const std::string& data = cachedClaimResponse.Data;
  if (memo && memo_data == data) return memo;
  StatusAnswer answer = BuildStatusAnswer(data);
  answer.gzip = http::MakeGzipForm(answer.body, http::GzipOptions{}.level);
  auto built = std::make_shared<const StatusAnswer>(std::move(answer));
  if (data.size() <= kMemoLimit) {
    memo = built;
    memo_data = data;
  } else {
    memo.reset();
    memo_data = std::string();
  }
  return built;
}

http::Task nodeStatusHandler(http::Context& ctx) {
  std::shared_ptr<const StatusAnswer> answer = CurrentStatusAnswer();
  // A failed write is kept on the writer, where the layers before us see it.
  co_await ctx.JSON(answer->status, answer->body, answer->gzip);
}

}  // namespace

http::Task corsMiddleware(http::Context& ctx) {
  // The same four headers on every answer: their text is made once.
  static const http::HeaderBlock kCors{
      {"Access-Control-Allow-Methods", "GET, POST, OPTIONS, PUT, PATCH, DELETE"},
      {"Access-Control-Allow-Headers", "Origin,X-Requested-With,content-type,Authorization,Unix,Accept,Token"},
      {"Access-Control-Allow-Credentials", "true"},
      {"Access-Control-Allow-Origin", "*"},
  };
  ctx.Writer().SetHeaders(kCors);
  co_await ctx.Next();
}

void SetCallHeaders(http::Context& ctx) {
  static const http::HeaderBlock kHeaders{
      {"Content-Security-Policy", kCallPolicy},
      {"X-Content-Type-Options", "nosniff"},
  };
  ctx.Writer().SetHeaders(kHeaders);
}

void BuildWebEngine(http::Engine& engine, Services& services, const std::string& static_root) {
  AddMetricsLayer(engine, services.metrics);  // first, so that refused requests count too
  // A page on another site must not read the status through a name that
  // resolves to loopback; refused before anything else looks at the request.
  engine.Use(http::LoopbackHostCheck([&engine] { return engine.ListensOnLoopback(); }));
  engine.Use(http::Gzip(http::GzipOptions{.level = 6}));
  // A route carries the layers added before it: these calls come before the
  // CORS layer, so that they never send its headers.
  RegisterLedgerRoutes(engine, services.ledger, services.health);
  AddMetricsRoute(engine, services.metrics);
  engine.Use(http::PassingLayer(corsMiddleware));
  engine.Handle("POST", "/api/node/status", nodeStatusHandler);
  http::HandlerFunc files = [serve = http::FileServer(static_root)](http::Context& ctx) {
    // After the CORS headers and before the file service's own, which stay
    // as they were.
    static const http::HeaderBlock kHeaders{
        {"Content-Security-Policy", kPagePolicy},
        {"X-Content-Type-Options", "nosniff"},
    };
    ctx.Writer().SetHeaders(kHeaders);
    return serve(ctx);
  };
  engine.HandleAnyPath("GET", files);
  engine.HandleAnyPath("HEAD", files);
}

base::Error StartWebServer(std::string address, Services& services) {
  if (base::Error err = LoadClaimResponse()) return err;
  // The engine prints nothing of its own, so there is no mode to select.
  std::unique_ptr<http::Engine> engine = http::NewDefaultEngine();
  BuildWebEngine(*engine, services);
  WatchWebServer(*engine, services.watchdog);
  base::Result<uint16_t> bound = engine->Bind(address);
  if (!bound) return bound.Err();
  services.watchdog.WebListening();
  return engine->Serve();
}

}  // namespace node
