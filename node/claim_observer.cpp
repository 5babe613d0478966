#include "node/claim_observer.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "lib/sdnotify/sd_notify.h"
#include "node/health.h"
#include "node/metrics.h"
#include "node/services.h"
#include "node/watchdog.h"

namespace node {

NodeObserver::NodeObserver(Services& services, std::string beneficiary)
    : health_(services.health),
      metrics_(services.metrics),
      dog_(services.watchdog),
      ledger_(services.ledger),
      recorder_(services.ledger),
      beneficiary_(std::move(beneficiary)) {}

void NodeObserver::Start(int64_t now) {
  health_.SetLedgerError(recorder_.Open(now).Text());
  // Scrapes never read the ledger: until its totals come they show neither
  // figure. A reading that fails (the file locked elsewhere) is tried again
  // after each attempt until one succeeds.
  RefreshLedgerTotals();
  dog_.Start(sdnotify::Notifier::FromEnvironment(), sdnotify::WatchdogInterval());
}

void NodeObserver::OnAttemptStarted(const AttemptStarted& e) {
  health_.Claiming(e.now);
  Beat();
  ShowStatus(e.now);
}

void NodeObserver::OnAttemptEnded(const AttemptEnded& e) {
  const base::Result<common::ClaimResponse>& response = e.outcome.response;
  metrics_.ClaimEnded(response.Ok(), std::chrono::duration<double>(e.took).count());
  Beat();
  const int64_t round_trip = std::chrono::duration_cast<std::chrono::milliseconds>(e.took).count();
  if (response) {
    health_.Succeeded(e.now, round_trip);
  } else {
    health_.Failed(e.now, response.Err().Text(), e.outcome.answered ? round_trip : -1);
    if (e.retriedAtOnce) health_.Retrying(e.now);
  }
  Beat();
  const base::Error stored = recorder_.Record(e.now, response, beneficiary_);
  health_.SetLedgerError(stored.Text());
  if (stored) {
    metrics_.LedgerStoreFailed();
  } else if ((response.Ok() && !response->Amount.empty()) || !metrics_.LedgerTotalsLoaded()) {
    RefreshLedgerTotals();
  }
  ShowStatus(e.now);
  Beat();
}

// A store stuck on cacheLock leaves the last beat before it.
void NodeObserver::OnStoring(const common::ClaimResponse&) { Beat(); }

void NodeObserver::OnStored(const common::ClaimResponse&) { Beat(); }

void NodeObserver::OnPausing(const Pause& p) {
  const int64_t next = p.now + std::max<int64_t>(p.seconds, 0);
  if (p.kind == Pause::Kind::kWaiting) {
    health_.Waiting(next);
  } else {
    health_.BackingOff(next);
    metrics_.BackedOff();
  }
  ShowStatus(p.now);
  dog_.loop.Pausing(true, WatchClock::now());
}

void NodeObserver::OnResumed(const Pause&) { dog_.loop.Pausing(false, WatchClock::now()); }

void NodeObserver::Beat() { dog_.loop.Beat(WatchClock::now()); }

void NodeObserver::ShowStatus(int64_t now) { dog_.Status(StatusText(health_.Snapshot(), now)); }

// On the claim thread, which writes the ledger and alone reads its totals,
// so they are set in the order they were read.
void NodeObserver::RefreshLedgerTotals() {
  auto s = ledger_.WriterSummary();
  if (s) metrics_.LedgerTotals(s->amount.str(), s->unchecked);
}

}  // namespace node
