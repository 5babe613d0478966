// The claim loop's use of the ledger, and what it logs of it.
#include <optional>
#include <string>

#include "lib/log/log.h"
#include "node/ledger/ledger.h"

namespace node {

base::Error LedgerRecorder::Outcome(base::Error err, const std::string& moved_to) {
  if (!moved_to.empty()) logging::Print("ledger file corrupt, moved aside to " + moved_to);
  if (err) {
    if (!failing_) logging::Print("ledger store error: " + err.Text());
    failing_ = true;
    return err;
  }
  if (failing_) logging::Print("ledger store recovered");
  failing_ = false;
  return err;
}

base::Error LedgerRecorder::Open(int64_t now) {
  std::string moved_to;
  base::Error err = ledger_.Open(now, &moved_to);
  return Outcome(std::move(err), moved_to);
}

base::Error LedgerRecorder::Record(int64_t now, const base::Result<common::ClaimResponse>& result,
                                   std::string_view beneficiary) {
  LedgerAttempt attempt{now, result.Ok(), result.Ok() ? std::string() : result.Err().Text()};
  std::optional<LedgerEntry> entry;
  // Only claims that the cache would store, the ones that carry an amount.
  if (result.Ok() && !result->Amount.empty()) entry = MakeLedgerEntry(now, *result, beneficiary);
  std::string moved_to;
  base::Error err = ledger_.Record(attempt, entry ? &*entry : nullptr, nullptr, &moved_to);
  return Outcome(std::move(err), moved_to);
}

}  // namespace node
