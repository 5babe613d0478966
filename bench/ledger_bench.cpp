// The ledger's figures in-process: the earnings call's work for a year and
// for 30 days, one page of claims, and one store. The ledger holds a claim
// in every quarter hour of the last year, the most the earnings call ever
// reads for 365 days, however many rows the ledger has: its cost is in the
// totals, not the claims. The file lives on /dev/shm when there is one, so
// the figures are the ledger's own work and not the disk's syncing.
// (bench/ledger_memory.py measures the whole node against a million rows.)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "node/ledger/earnings.h"
#include "node/ledger/ledger.h"
#include "tests/support/proof.h"

namespace {

const std::string kMe = "0x52908400098527886E0F7030069857D2E4169EE7";
constexpr int64_t kYear = 365 * 86400;

struct YearLedger {
  std::string dir;
  std::unique_ptr<node::Ledger> ledger;
  int64_t now = 0;
  uint32_t next_id = 0;

  YearLedger() {
    std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/rn-ledger-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    ledger = std::make_unique<node::Ledger>(dir + "/claims.sqlite3");
    now = static_cast<int64_t>(std::time(nullptr));
    for (int64_t t = now - kYear; t <= now; t += node::kBucketSeconds) Store(t);
  }
  ~YearLedger() {
    ledger.reset();
    if (std::system(("rm -rf '" + dir + "'").c_str()) != 0) std::abort();
  }
  void Store(int64_t t) {
    const boost::multiprecision::uint256_t amount = boost::multiprecision::uint256_t(1000000000000000000ULL) + next_id;
    ++next_id;
    node::LedgerEntry e = node::MakeLedgerEntry(
        t, common::ClaimResponse{amount.str(), testing_support::MintProof(kMe, amount, next_id), 60}, kMe);
    if (ledger->Record({t, true, ""}, &e)) std::abort();
  }
};

YearLedger& Year() {
  static YearLedger y;  // filled once for all benchmarks, removed at exit
  return y;
}

void BM_Earnings(benchmark::State& state) {
  YearLedger& y = Year();
  const int days = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto e = node::ComputeEarnings(*y.ledger, y.now, days);
    if (!e) state.SkipWithError(e.Err().Text().c_str());
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_Earnings)->Arg(365)->Arg(30)->Unit(benchmark::kMillisecond);

void BM_ClaimsPage(benchmark::State& state) {
  YearLedger& y = Year();
  for (auto _ : state) {
    auto rows = y.ledger->Claims(node::ClaimOrder::kNewestFirst, 0, 51);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ClaimsPage)->Unit(benchmark::kMicrosecond);

void BM_StoreClaim(benchmark::State& state) {
  YearLedger& y = Year();
  for (auto _ : state) y.Store(y.now);
}
BENCHMARK(BM_StoreClaim)->Unit(benchmark::kMicrosecond);

}  // namespace
