/*
 * Turns one ledger row into a CRLF-ended line appended to the caller's string, passing the time
 * and each text through the field writer, which decides on quoting and escaping.
 */
#include "node/ledger/claims_csv.h"

#include <cstdio>
#include <ctime>

namespace node {

namespace {

std::string ISOTime(int64_t unix_time) {
  const time_t t = static_cast<time_t>(unix_time);
  std::tm u{};
  // Fills the local struct rather than gmtime's shared static one, so concurrent calls don't
  // disturb each other.
  gmtime_r(&t, &u);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", u.tm_year + 1900, u.tm_mon + 1, u.tm_mday,
                u.tm_hour, u.tm_min, u.tm_sec);
  return buf;
}

}  // namespace

void AppendCSVRow(std::string& out, const LedgerRow& r) {
  AppendCSVField(out, ISOTime(r.time));
  out += ',';
  out += std::to_string(r.id);
  // The order must match the columns of kClaimsCSVHeader.
  for (std::string_view f : {std::string_view(r.amount), std::string_view(r.recipient), std::string_view(r.proofAmount),
                             std::string_view(r.checked ? "true" : "false"), std::string_view(r.reason),
                             std::string_view(r.proof)}) {
    out += ',';
    AppendCSVField(out, f);
  }
  out += "\r\n";
}

void AppendCSVField(std::string& out, std::string_view field) {
  // A spreadsheet reads a cell that begins so as a formula: the reason and
  // the proof are the validator's text, and "=HYPERLINK(...)" must stay text.
  const bool formula = !field.empty() && std::string_view("=+-@\t\r").find(field.front()) != std::string_view::npos;
  if (!formula && field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += field;
    return;
  }
  const bool quote = field.find_first_of(",\"\r\n") != std::string_view::npos;
  if (quote) out += '"';
  // The apostrophe goes inside the quotes, so it is the cell's first character: =a"b becomes
  // "'=a""b".
  if (formula) out += '\'';
  for (char c : field) {
    // A quote in the field has already made `quote` true, so doubling happens only within a quoted
    // field.
    if (c == '"') out += '"';
    out += c;
  }
  if (quote) out += '"';
}

}  // namespace node
