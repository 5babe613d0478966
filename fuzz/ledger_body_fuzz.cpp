// Fuzzes the request bodies of the ledger calls (POST /api/node/earnings and
// /api/node/claims) and the CSV quoting of the texts a validator controls.
// Beyond "no crash, no sanitizer report" it checks what must hold for every
// input:
// - a body is accepted exactly with values in range, else the error names
//   the field or the body;
// - a quoted CSV field reads back as the text it came from.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "node/ledger/claims_csv.h"
#include "node/ledger/earnings.h"
#include "node/ledger/ledger_requests.h"

namespace {

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "ledger_body_fuzz: %s\n", what);
    std::abort();
  }
}

bool StartsWith(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

// Reads one RFC 4180 field back.
std::string Unquote(const std::string& field) {
  if (field.empty() || field[0] != '"') return field;
  std::string out;
  for (std::size_t i = 1; i + 1 < field.size(); ++i) {
    out += field[i];
    if (field[i] == '"') ++i;  // a doubled quote
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  auto e = node::ParseEarningsRequest(body);
  if (e.Ok()) {
    Require(e->days >= 1 && e->days <= node::kMaxEarningsDays, "days out of range accepted");
  } else {
    Require(StartsWith(e.Err().Text(), "days: ") || StartsWith(e.Err().Text(), "body: "), "earnings error names no field");
  }

  auto c = node::ParseClaimsRequest(body);
  if (c.Ok()) {
    Require(c->before >= 0, "negative before accepted");
    Require(c->limit >= 1 && c->limit <= 500, "limit out of range accepted");
  } else {
    const std::string& t = c.Err().Text();
    Require(StartsWith(t, "before: ") || StartsWith(t, "limit: ") || StartsWith(t, "body: "),
            "claims error names no field");
  }

  std::string field;
  node::AppendCSVField(field, body);
  Require(Unquote(field) == body, "CSV field does not read back");
  if (field.size() != body.size()) Require(field.front() == '"' && field.back() == '"', "changed field not quoted");
  return 0;
}
