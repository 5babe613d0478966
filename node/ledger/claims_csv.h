// The claims as CSV, the export's text: one line per claim, in the form a
// spreadsheet opens.
#pragma once

#include <string>
#include <string_view>

#include "node/ledger/ledger.h"

namespace node {

// The export's first line.
inline constexpr std::string_view kClaimsCSVHeader = "time,id,amount,recipient,proof_amount,checked,reason,proof\r\n";

// One claim's line, its time in UTC ("2026-12-16T08:00:00Z"), ended by CRLF.
void AppendCSVRow(std::string& out, const LedgerRow& r);

// One CSV field, quoted when it holds a comma, a quote or a line break. A
// field that begins with =, +, -, @, a tab or a CR gets a ' in front, so
// that a spreadsheet shows it as text rather than run it as a formula.
void AppendCSVField(std::string& out, std::string_view field);

}  // namespace node
