// The ledger's and the health record's calls on the local web service:
// POST /api/node/health, POST /api/node/earnings, POST /api/node/claims and
// GET (and HEAD) /api/node/claims.csv. They send no CORS headers, and their
// POSTs take only application/json, so that no other site can read them.
// Their request bodies: node/ledger/ledger_requests.h; the export's text:
// node/ledger/claims_csv.h.
#pragma once

#include "lib/http/server/engine.h"

namespace node {

class Ledger;
class Health;

// The routes read `ledger` and `health`, which outlive the engine.
void RegisterLedgerRoutes(http::Engine& engine, Ledger& ledger, const Health& health);

}  // namespace node
