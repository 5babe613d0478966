// The claim loop's connection to the ledger and the statements it runs for
// each attempt. Inside node/ledger only.
#pragma once

#include "node/ledger/ledger.h"
#include "node/ledger/sqlite.h"

namespace node {

struct Ledger::Writer {
  sqlite::Connection db;
  sqlite::Statement begin, commit, rollback;
  sqlite::Statement add_attempt, trim_attempts, add_claim;
  sqlite::Statement get_total, put_total, get_summary, put_summary;

  // Prepares the statements on `db`, open on a file of this release's layout.
  sqlite::Failure PrepareStatements();

  // The parts of one attempt's transaction, between begin and commit.
  sqlite::Failure AddAttempt(const LedgerAttempt& attempt);
  // `inserted` tells whether the claim is new: a proof already kept is not
  // added again.
  sqlite::Failure AddClaim(const LedgerEntry& entry, bool& inserted);
  // Adds a new claim to its quarter hour's total and to the summary.
  sqlite::Failure CountClaim(const LedgerEntry& entry);
  // Ends the transaction after a failure, as ReportRollback tells.
  void RollBack();
};

}  // namespace node
