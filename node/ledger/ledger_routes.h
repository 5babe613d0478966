// The ledger's and the health record's calls on the local web service:
// POST /api/node/health, POST /api/node/earnings, POST /api/node/claims and
// GET (and HEAD) /api/node/claims.csv. They send no CORS headers, and their
// POSTs take only application/json, so that no other site can read them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/http/server/engine.h"

namespace node {

class Ledger;
class Health;

// The routes read `ledger` and `health`, which outlive the engine.
void RegisterLedgerRoutes(http::Engine& engine, Ledger& ledger, const Health& health);

// The request bodies. An empty body (or null) means all defaults; a bad one
// gives an error that names the field ("days: must be an integer from 1 to 3660").
struct EarningsRequest {
  int days = 30;
};
base::Result<EarningsRequest> ParseEarningsRequest(std::string_view body);

struct ClaimsRequest {
  int64_t before = 0;  // 0: the newest
  int limit = 50;
};
base::Result<ClaimsRequest> ParseClaimsRequest(std::string_view body);

// One CSV field, quoted when it holds a comma, a quote or a line break. A
// field that begins with =, +, -, @, a tab or a CR gets a ' in front, so
// that a spreadsheet shows it as text rather than run it as a formula.
void AppendCSVField(std::string& out, std::string_view field);

// Whether a Content-Type value names JSON: "application/json", any letter
// case, with or without parameters.
bool IsJSONContentType(std::string_view value);

}  // namespace node
