// The node's metrics, served at GET /metrics in the Prometheus text format.
// Every figure is kept in memory (the claim thread reads the ledger's totals
// at start and after each stored claim), so a scrape never touches the
// ledger: a lock held on it elsewhere cannot hold up a scrape.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/http/server/context.h"
#include "lib/metrics/registry.h"
#include "lib/metrics/text.h"

namespace node {

class Health;

class NodeMetrics {
 public:
  // A scrape shows the claim loop's figures from `health`, which outlives
  // the metrics.
  explicit NodeMetrics(const Health& health);

  // --- the claim loop's thread
  // One claim attempt ended after `seconds`.
  void ClaimEnded(bool ok, double seconds);
  // The pause after three failed attempts began.
  void BackedOff();
  // The ledger's totals: every claim's amount in the smallest unit, as
  // decimal text, and the claims whose proof disagrees with the answer.
  // Until they come, a scrape shows neither figure: a counter shown at zero
  // first would read to Prometheus as a reset.
  void LedgerTotals(const std::string& amount, int64_t unchecked);
  bool LedgerTotalsLoaded() const;
  void LedgerStoreFailed();

  // --- the web server
  // Counts each request by route and status class, and times it.
  http::Task RequestLayer(http::Context& ctx);
  // GET /metrics.
  http::Task Handler(http::Context& ctx);

  std::string Text() const { return registry_.Text(); }

 private:
  const Health& health_;
  metrics::Registry registry_;
  metrics::Vec<metrics::Counter>* claims_;
  metrics::Histogram* claim_seconds_;
  metrics::Counter* backoffs_;
  void WriteLoopState(metrics::TextWriter& w) const;
  void WriteLedgerTotals(metrics::TextWriter& w) const;
  mutable std::mutex mu_;
  // guarded by mu_
  bool totals_loaded_ = false;
  double claimed_tokens_ = 0;
  int64_t unchecked_ = 0;
  metrics::Counter* ledger_failures_;
  metrics::Vec<metrics::Counter>* requests_;
  metrics::Vec<metrics::Histogram>* request_seconds_;
  // Every request updates two members: they are looked up once, at start,
  // by route and status class (2xx to 5xx), instead of by label text each
  // time. A 1xx answer, which hardly ever ends a request, goes the long way.
  static constexpr std::size_t kRoutes = 6;
  metrics::Counter* route_requests_[kRoutes][4] = {};
  metrics::Histogram* route_seconds_[kRoutes] = {};
};

// The route of a request path, as an index into kRouteLabels: status,
// health, earnings, claims, metrics, or static for everything else.
std::size_t RouteIndex(std::string_view path);
inline constexpr const char* kRouteLabels[] = {"status", "health", "earnings", "claims", "metrics", "static"};

// Smallest units (decimal text, up to 78 digits) as tokens of 10^18.
double Tokens(const std::string& amount);

}  // namespace node
