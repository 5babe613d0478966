// The ledger's writing side: one transaction per attempt, which keeps the
// attempt, the claim, and the totals and the summary that count it. A file
// that turns out corrupt on the way is moved aside and a new one begun.
#include <string>

#include "lib/base/utf8.h"
#include "node/budgets.h"
#include "node/ledger/ledger.h"
#include "node/ledger/ledger_schema.h"
#include "node/ledger/ledger_writer.h"

namespace node {

namespace {

int64_t BucketOf(int64_t t) {
  int64_t q = t / kBucketSeconds;
  if (t % kBucketSeconds < 0) --q;
  return q * kBucketSeconds;
}

}  // namespace

sqlite::Failure Ledger::Writer::PrepareStatements() {
  struct {
    sqlite::Statement* stmt;
    const char* sql;
  } const statements[] = {
      {&begin, "BEGIN IMMEDIATE"},
      {&commit, "COMMIT"},
      {&rollback, "ROLLBACK"},
      {&add_attempt, "INSERT INTO attempts(time, outcome, error) VALUES(?1, ?2, ?3)"},
      // Every kAttemptsTrimmed-th attempt trims those beyond the newest
      // kAttemptsKept at once: deleting one row with each attempt rewrote a
      // page of the table, and its frame in the log, every time.
      {&trim_attempts,
       "DELETE FROM attempts WHERE last_insert_rowid() % ?2 = 0 AND rowid <= last_insert_rowid() - ?1"},
      {&add_claim,
       "INSERT OR IGNORE INTO claims(time, id, amount, proof, recipient, proof_amount, checked, reason, digest)"
       " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"},
      {&get_total, "SELECT amount, claims FROM totals WHERE start = ?1"},
      {&put_total, "INSERT OR REPLACE INTO totals(start, amount, claims) VALUES(?1, ?2, ?3)"},
      {&get_summary, "SELECT amount, claims, unchecked FROM summary WHERE one = 1"},
      {&put_summary, "INSERT OR REPLACE INTO summary(one, amount, claims, unchecked) VALUES(1, ?1, ?2, ?3)"},
  };
  for (const auto& s : statements) {
    if (auto f = db.Prepare(s.sql, *s.stmt)) return f;
  }
  return {};
}

sqlite::Failure Ledger::Writer::AddAttempt(const LedgerAttempt& attempt) {
  add_attempt.Bind(1, attempt.time);
  add_attempt.Bind(2, std::string_view(attempt.ok ? "success" : "failure"));
  add_attempt.Bind(3, base::Abbreviate(attempt.error, kMaxErrorText));
  if (auto f = db.Run(add_attempt, "insert attempt")) return f;
  trim_attempts.Bind(1, kAttemptsKept);
  trim_attempts.Bind(2, kAttemptsTrimmed);
  return db.Run(trim_attempts, "trim attempts");
}

sqlite::Failure Ledger::Writer::AddClaim(const LedgerEntry& e, bool& inserted) {
  add_claim.Bind(1, e.time);
  add_claim.Bind(2, static_cast<int64_t>(e.id));
  add_claim.Bind(3, e.amount);
  if (e.proof.empty()) {
    add_claim.BindNull(4);
    add_claim.BindNull(9);
  } else {
    add_claim.Bind(4, e.proof);
    add_claim.Bind(9, e.digest.empty() ? ProofDigest(e.proof) : e.digest);
  }
  add_claim.Bind(5, e.recipient);
  add_claim.Bind(6, e.proofAmount);
  add_claim.Bind(7, int64_t{e.checked ? 1 : 0});
  add_claim.Bind(8, e.reason);
  if (auto f = db.Run(add_claim, "insert claim")) return f;
  inserted = db.Changes() == 1;
  return {};
}

sqlite::Failure Ledger::Writer::CountClaim(const LedgerEntry& e) {
  const int64_t bucket = BucketOf(e.time);
  DecimalSum total;
  int64_t claims = 0;
  get_total.Bind(1, bucket);
  int rc = get_total.Step();
  if (rc == SQLITE_ROW) {
    total.AddTotal(get_total.Text(0));
    claims = get_total.Int(1);
  }
  get_total.Reset();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return db.Fail("read total", rc);
  total.Add(e.amount);
  put_total.Bind(1, bucket);
  put_total.Bind(2, total.Text());
  put_total.Bind(3, claims + 1);
  if (auto f = db.Run(put_total, "write total")) return f;

  LedgerSummary all;
  rc = get_summary.Step();
  if (rc == SQLITE_ROW) all = SummaryOf(get_summary);
  get_summary.Reset();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return db.Fail("read summary", rc);
  DecimalSum amount;
  amount.Add(all.amount);
  amount.Add(e.amount);
  put_summary.Bind(1, amount.Text());
  put_summary.Bind(2, all.claims + 1);
  put_summary.Bind(3, all.unchecked + (e.checked ? 0 : 1));
  return db.Run(put_summary, "write summary");
}

void Ledger::Writer::RollBack() { ReportRollback(db, db.Run(rollback, "rollback")); }

sqlite::Failure Ledger::RecordOnce(const LedgerAttempt& attempt, const LedgerEntry* entry, bool* added) {
  Writer& w = *writer_;
  if (auto f = w.db.Run(w.begin, "begin")) return f;
  bool inserted = false;
  sqlite::Failure f = w.AddAttempt(attempt);
  if (!f && entry != nullptr) f = w.AddClaim(*entry, inserted);
  // The quarter hour's total and the summary change in the same transaction
  // as the row, so they always agree with the claims table.
  if (!f && inserted) f = w.CountClaim(*entry);
  if (!f) f = w.db.Run(w.commit, "commit");
  if (f) {
    w.RollBack();
    return f;
  }
  if (added != nullptr) *added = inserted;
  return {};
}

base::Error Ledger::Record(const LedgerAttempt& attempt, const LedgerEntry* entry, bool* added,
                           std::string* moved_to) {
  std::lock_guard lock(writer_mu_);
  if (added != nullptr) *added = false;
  for (int round = 0;; ++round) {
    sqlite::Failure f;
    if (!writer_) {
      f = OpenWriter();
      if (f) writer_.reset();
    }
    if (!f) f = RecordOnce(attempt, entry, added);
    if (!f) return {};
    // Whatever failed, the next store starts from a fresh connection: one
    // that saw a full disk or a vanished file is not trusted again.
    writer_.reset();
    if (!f.Corrupt() || round > 0) return f.error;
    base::Result<std::string> target = MoveAside(attempt.time, f.error);
    if (!target) return target.Err();
    if (moved_to != nullptr) *moved_to = *target;
  }
}

base::Result<LedgerSummary> Ledger::WriterSummary() {
  {
    std::lock_guard lock(writer_mu_);
    if (writer_) {
      Writer& w = *writer_;
      LedgerSummary out;
      const int rc = w.get_summary.Step();
      if (rc == SQLITE_ROW) out = SummaryOf(w.get_summary);
      w.get_summary.Reset();
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) return w.db.Fail("read summary", rc).error;
      return out;
    }
  }
  return Summary();
}

}  // namespace node
