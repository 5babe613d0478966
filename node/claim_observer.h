// The node's listener of the claim loop: each event goes from here straight
// to the health record, the metrics, the ledger and the watchdog.
#pragma once

#include <cstdint>
#include <string>

#include "node/claim_events.h"
#include "node/ledger/ledger.h"

namespace node {

class Health;
class NodeMetrics;
class Watchdog;
struct Services;

class NodeObserver final : public ClaimObserver {
 public:
  // Records attempts in `services.ledger` for `beneficiary`; `services`
  // outlives the observer.
  NodeObserver(Services& services, std::string beneficiary);

  // Opens the ledger, so that a corrupt file is moved aside, and a store
  // that cannot work is reported, before anything is claimed; reads its
  // totals into the metrics and starts the watchdog. Once, on the claim
  // thread, before the loop runs.
  void Start(int64_t now);

  void OnAttemptStarted(const AttemptStarted& e) override;
  void OnAttemptEnded(const AttemptEnded& e) override;
  void OnStoring(const common::ClaimResponse& r) override;
  void OnStored(const common::ClaimResponse& r) override;
  void OnPausing(const Pause& p) override;
  void OnResumed(const Pause& p) override;

 private:
  void Beat();
  void ShowStatus(int64_t now);
  void RefreshLedgerTotals();

  Health& health_;
  NodeMetrics& metrics_;
  Watchdog& dog_;
  Ledger& ledger_;
  LedgerRecorder recorder_;
  std::string beneficiary_;
};

}  // namespace node
