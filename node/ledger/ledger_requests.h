// The request bodies of the ledger's calls on the local web service, and the
// content type their POSTs must declare.
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/base/error.h"

namespace node {

// An empty body (or null) means all defaults; a bad one gives an error that
// names the field ("days: must be an integer from 1 to 3660").
struct EarningsRequest {
  int days = 30;
};
base::Result<EarningsRequest> ParseEarningsRequest(std::string_view body);

struct ClaimsRequest {
  int64_t before = 0;  // 0: the newest
  int limit = 50;
};
base::Result<ClaimsRequest> ParseClaimsRequest(std::string_view body);

// Whether a Content-Type value names JSON: "application/json", any letter
// case, with or without parameters.
bool IsJSONContentType(std::string_view value);

}  // namespace node
