/*
 * Counts and times claims and web requests, and renders all figures as text for a scrape. The
 * constructor registers the metrics and keeps pointers to those updated later, so the event
 * methods only add to them. Figures held elsewhere are fetched at scrape time instead: collectors
 * copy the health record or the ledger totals and write them out. RequestLayer wraps a request,
 * turns its path into an index with RouteIndex and updates the counter and histogram stored there.
 * The ledger totals come from the claim thread and are shared with scrapes under mu_.
 */
#include "node/metrics.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <iterator>

#include "lib/metrics/process.h"
#include "lib/metrics/text.h"
#include "node/cache.h"
#include "node/config.h"
#include "node/health.h"

namespace node {

namespace {

// Upper bounds in seconds, rising. The last one equals the ten-second call limit in RPCCall; a
// longer claim lands only in the implicit +Inf bucket.
const std::vector<double> kClaimBuckets = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
const std::vector<double> kRequestBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1};
// A state left out of this list would get no row, and a scrape taken in it would show 0 for all
// the others.
const LoopState kStates[] = {LoopState::kStarting, LoopState::kClaiming, LoopState::kWaiting, LoopState::kRetrying,
                             LoopState::kBackingOff};

// Integer division keeps the first digit, so 404 gives "4xx"; a number outside 100 to 599, such as
// 0, is filed as "5xx".
std::string StatusClass(int status) {
  if (status < 100 || status > 599) return "5xx";
  return std::to_string(status / 100) + "xx";
}

}  // namespace

// The claim loop's figures from one copy of its health record.
void NodeMetrics::WriteLoopState(metrics::TextWriter& w) const {
  // One copy serves all the rows below, so state, failure count and times belong to the same
  // moment even if the loop moves on meanwhile.
  const HealthSnapshot h = health_.Snapshot();
  w.Family("reward_node_claim_loop_state", "What the claim loop is doing: 1 for the current state.", "gauge");
  for (LoopState state : kStates) {
    w.Sample("reward_node_claim_loop_state", {{"state", StateText(state)}}, h.loopState == state);
  }
  w.Family("reward_node_claim_failures_in_row", "Failed claim attempts since the last success.", "gauge");
  w.Sample("reward_node_claim_failures_in_row", {}, static_cast<double>(h.failuresInRow));
  w.Family("reward_node_last_attempt_timestamp_seconds",
           "Unix time of the last claim attempt's start; 0 before the first.", "gauge");
  w.Sample("reward_node_last_attempt_timestamp_seconds", {}, static_cast<double>(h.lastAttempt));
  w.Family("reward_node_last_success_timestamp_seconds",
           "Unix time of the last successful claim; 0 before the first in this run.", "gauge");
  w.Sample("reward_node_last_success_timestamp_seconds", {}, static_cast<double>(h.lastSuccess));
  w.Family("reward_node_next_attempt_timestamp_seconds",
           "Unix time when the next claim attempt is due; 0 while one runs.", "gauge");
  w.Sample("reward_node_next_attempt_timestamp_seconds", {}, static_cast<double>(h.nextAttempt));
}

NodeMetrics::NodeMetrics(const Health& health) : health_(health) {
  auto& r = registry_;
  claims_ = &r.NewCounterVec("reward_node_claims_total", "Claim attempts by outcome.", {"outcome"});
  // Asking for both outcomes here creates their series before the first claim ends, so neither is
  // missing until it first happens.
  claims_->With({"success"});
  claims_->With({"failure"});
  claim_seconds_ = &r.NewHistogram("reward_node_claim_duration_seconds",
                                   "Round-trip time of claim calls, from sending to the answer or the failure.",
                                   kClaimBuckets);
  backoffs_ = &r.NewCounter("reward_node_backoffs_total",
                            "Pauses of the claim interval after three failed attempts in a row.");
  // These collectors hold `this`, so the object must stay at its address for as long as the
  // registry can be rendered.
  r.NewCollector([this](metrics::TextWriter& w) { WriteLoopState(w); });
  r.NewCollector([this](metrics::TextWriter& w) { WriteLedgerTotals(w); });
  // Relaxed order is enough because the count is read on its own and no other data is published
  // through it.
  r.NewCounterFunc("reward_node_cache_store_failures_total", "Failed writes of the claim response cache file.",
                   [] { return static_cast<double>(cacheStoreFailures.load(std::memory_order_relaxed)); });
  ledger_failures_ = &r.NewCounter("reward_node_ledger_store_failures_total", "Failed stores in the claim ledger.");
  requests_ = &r.NewCounterVec("reward_node_http_requests_total", "Web requests by route and status class.",
                               {"route", "status_class"});
  request_seconds_ = &r.NewHistogramVec("reward_node_http_request_duration_seconds",
                                        "Time from a web request's head to the end of its answer.", {"route"},
                                        kRequestBuckets);
  // Ties the label table to the array size: a route added to one but not the other stops the
  // build. RouteIndex must be extended by hand.
  static_assert(std::size(kRouteLabels) == kRoutes);
  for (std::size_t n = 0; n < kRoutes; ++n) {
    const char* route = kRouteLabels[n];
    std::size_t i = 0;
    // The order matters: RequestLayer finds the class at status / 100 - 2, so "2xx" must be slot 0
    // and "5xx" slot 3.
    for (const char* status_class : {"2xx", "3xx", "4xx", "5xx"}) {
      route_requests_[n][i++] = &requests_->With({route, status_class});
    }
    route_seconds_[n] = &request_seconds_->With({route});
  }
  r.NewCollector(metrics::WriteProcessMetrics);
  r.NewGaugeVec("reward_node_build_info", "The program's version; always 1.", {"version"}).With({Version}).Set(1);
}

void NodeMetrics::ClaimEnded(bool ok, double seconds) {
  claims_->With({ok ? "success" : "failure"}).Inc();
  claim_seconds_->Observe(seconds);
}

void NodeMetrics::BackedOff() { backoffs_->Inc(); }

void NodeMetrics::LedgerTotals(const std::string& amount, int64_t unchecked) {
  // A ledger moved aside (corrupt) starts again lower, which Prometheus
  // reads as a counter reset.
  const double tokens = Tokens(amount);
  // The text is parsed before the lock is taken, and the three fields change together, so a scrape
  // sees either the old pair of totals or the new one.
  std::lock_guard lock(mu_);
  claimed_tokens_ = tokens;
  unchecked_ = unchecked;
  totals_loaded_ = true;
}

bool NodeMetrics::LedgerTotalsLoaded() const {
  std::lock_guard lock(mu_);
  return totals_loaded_;
}

void NodeMetrics::WriteLedgerTotals(metrics::TextWriter& w) const {
  bool loaded;
  double tokens;
  int64_t unchecked;
  {
    // Copied out first so that writing the text below never holds up the claim thread in
    // LedgerTotals.
    std::lock_guard lock(mu_);
    loaded = totals_loaded_;
    tokens = claimed_tokens_;
    unchecked = unchecked_;
  }
  w.Family("reward_node_claimed_tokens_total",
           "Amount of all claims in the ledger, in tokens (10^18 smallest units), as a float; the ledger holds the "
           "exact figure.",
           "counter");
  if (loaded) w.Sample("reward_node_claimed_tokens_total", {}, tokens);
  w.Family("reward_node_unchecked_claims",
           "Claims in the ledger whose proof does not match the amount or the beneficiary.", "gauge");
  if (loaded) w.Sample("reward_node_unchecked_claims", {}, static_cast<double>(unchecked));
}

void NodeMetrics::LedgerStoreFailed() { ledger_failures_->Inc(); }

http::Task NodeMetrics::RequestLayer(http::Context& ctx) {
  // A handler that fails is answered 500 by the recovery layer before this
  // one: it counts as such, and the failure goes on to that layer.
  std::exception_ptr failure;
  // The failure is stored rather than handled here, so the counting and timing below run once for
  // either ending.
  try {
    co_await ctx.Next();
  } catch (...) {
    failure = std::current_exception();
  }
  const std::size_t route = RouteIndex(ctx.Req().path);
  const int status = failure ? 500 : ctx.Writer().Status();
  if (status >= 200 && status <= 599) {
    // A 404 goes to slot 404 / 100 - 2 = 2, the "4xx" counter; the range check above keeps the
    // slot within 0 to 3.
    route_requests_[route][static_cast<std::size_t>(status / 100 - 2)]->Inc();
  } else {
    requests_->With({kRouteLabels[route], StatusClass(status)}).Inc();
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - ctx.Start();
  route_seconds_[route]->Observe(took.count());
  // Last, since nothing after it runs: the request must already be counted and timed.
  if (failure) std::rethrow_exception(failure);
}

http::Task NodeMetrics::Handler(http::Context& ctx) {
  co_await ctx.Data(200, metrics::kContentType, registry_.Text());
}

// Only exact paths match, so "/metrics/" is 5, static. Folding unknown paths into one index also
// keeps clients from creating new series by asking for made-up paths.
std::size_t RouteIndex(std::string_view path) {
  if (path == "/api/node/status") return 0;
  if (path == "/api/node/health") return 1;
  if (path == "/api/node/earnings") return 2;
  if (path == "/api/node/claims" || path == "/api/node/claims.csv") return 3;
  if (path == "/metrics") return 4;
  return 5;
}

double Tokens(const std::string& amount) {
  // Empty text or a non-digit, a sign or a point included, yields 0 instead of a partly read
  // number.
  if (amount.empty() || amount.find_first_not_of("0123456789") != std::string::npos) return 0;
  // Whole tokens and the eighteen digits after the point apart, each read
  // by strtod, which rounds correctly: neither loses digits before the
  // division, and no big-number arithmetic is needed for a figure that
  // ends up a double anyway.
  constexpr std::size_t kDecimals = 18;
  // "1500000000000000000" has 19 digits, so split is 1 and the parts are "1" and
  // "0.500000000000000000", giving 1.5. For "25" split is 0: sixteen zeros pad the fraction,
  // giving 25 / 10^18.
  const std::size_t split = amount.size() > kDecimals ? amount.size() - kDecimals : 0;
  const std::string whole = split > 0 ? amount.substr(0, split) : "0";
  const std::string fraction = "0." + std::string(kDecimals - (amount.size() - split), '0') + amount.substr(split);
  return std::strtod(whole.c_str(), nullptr) + std::strtod(fraction.c_str(), nullptr);
}

}  // namespace node
