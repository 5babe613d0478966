// What the node builds once, at start, and hands to the claim loop and the
// web server. Each part is reached through the one Services of the run.
#pragma once

#include <string>
#include <utility>

#include "lib/http/client/client.h"
#include "node/health.h"
#include "node/ledger/ledger.h"
#include "node/metrics.h"
#include "node/watchdog.h"

namespace node {

struct Services {
  explicit Services(std::string ledger_path = kLedgerFile) : ledger(std::move(ledger_path)) {}
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // The claim loop writes it, the health call and the metrics read it.
  Health health;
  NodeMetrics metrics{health};
  Watchdog watchdog;
  Ledger ledger;
  // Its pool keeps the validator's connection alive from claim to claim.
  http::Client client;
};

}  // namespace node
