// The ledger's writing side: the file, its schema, and one transaction per
// attempt. A file that turns out corrupt is moved aside and a new one begun.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "lib/base/utf8.h"
#include "lib/log/log.h"
#include "node/budgets.h"
#include "node/health.h"
#include "node/ledger/ledger.h"

namespace node {

namespace {

// Applied to both connections: a small page cache and no memory map, so a
// ledger of a million rows costs the device well under a megabyte.
constexpr const char* kConnectionPragmas =
    "PRAGMA cache_size=-256;"
    "PRAGMA mmap_size=0;"
    "PRAGMA temp_store=FILE;";

// The layout's number in PRAGMA user_version. 0 is the first release's,
// whose claims table had the proof text itself as its unique key.
constexpr int64_t kSchemaVersion = 1;

// A claim is kept unique by its proof's digest, 64 characters, instead of by
// the proof itself: a unique index on the proof kept every proof twice.
std::string ClaimsTable(const char* name) {
  return std::string("CREATE TABLE IF NOT EXISTS ") + name +
         "("
         " time INTEGER NOT NULL,"       // Unix seconds of the success
         " id INTEGER NOT NULL,"         // the proof's claim id, 0 when it does not decode
         " amount TEXT NOT NULL,"        // as the validator sent it; "" when too large to keep
         " proof TEXT,"                  // NULL when the answer had none; "sha3-256:<digest>" when too large
         " recipient TEXT NOT NULL,"     // the proof's recipient, EIP-55
         " proof_amount TEXT NOT NULL,"  // the proof's amount, decimal
         " checked INTEGER NOT NULL,"    // 1 when amount and recipient agree with the proof
         " reason TEXT NOT NULL,"        // why not, when not
         " digest TEXT);";               // the proof's SHA3-256, hex; NULL when the answer had none
}

constexpr const char* kOtherTables =
    "CREATE UNIQUE INDEX IF NOT EXISTS claims_digest ON claims(digest);"
    "CREATE TABLE IF NOT EXISTS totals("
    " start INTEGER PRIMARY KEY,"      // a quarter hour (UTC), Unix seconds
    " amount TEXT NOT NULL,"           // the sum of the amounts of its claims, decimal
    " claims INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS summary("
    " one INTEGER PRIMARY KEY CHECK (one = 1),"
    " amount TEXT NOT NULL,"
    " claims INTEGER NOT NULL,"
    " unchecked INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS attempts("
    " time INTEGER NOT NULL,"
    " outcome TEXT NOT NULL,"          // success | failure
    " error TEXT NOT NULL);";

// A new file's page. A claim's transaction touches a handful of pages (its
// row, the digest index, the quarter hour's total, the summary, the
// attempts), each of which goes to the log whole and is synced: at 1 KiB a
// claim's commit fits two or three of the file system's 4 KiB blocks instead
// of seven. A claim's row (about 450 bytes) still fits a page.
constexpr int kPageSize = 1024;
// The log is copied into the file when it holds this much. A longer log
// rewrites the pages that every claim touches once for many claims; the
// log's file keeps its size after a copy (journal_size_limit above it), so
// later commits overwrite blocks that are already allocated rather than
// growing the file again.
constexpr int64_t kCheckpointBytes = 4 << 20;

int64_t BucketOf(int64_t t) {
  int64_t q = t / kBucketSeconds;
  if (t % kBucketSeconds < 0) --q;
  return q * kBucketSeconds;
}

sqlite::Failure StepAll(sqlite::Connection& db, sqlite::Statement& s, const char* what) {
  const int rc = s.Step();
  sqlite::Failure f;
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) f = db.Fail(what, rc);
  s.Reset();
  return f;
}

// The first integer of a one-row query.
sqlite::Failure QueryInt(sqlite::Connection& db, const char* sql, int64_t& out) {
  sqlite::Statement s;
  if (auto f = db.Prepare(sql, s)) return f;
  const int rc = s.Step();
  if (rc == SQLITE_ROW) {
    out = s.Int(0);
    return {};
  }
  if (rc == SQLITE_DONE) {
    out = 0;
    return {};
  }
  return db.Fail("read", rc);
}

// The first release's claims table into this one's, in the caller's
// transaction: the rows keep their rowids (the list routes page by them),
// gain their proof's digest, and what is over a budget now is cut as a new
// claim's would be. The totals stay as they are: an amount that is cut here
// is no amount, and was never summed.
sqlite::Failure MigrateClaims(sqlite::Connection& db) {
  if (auto f = db.Exec(ClaimsTable("claims_v1").c_str())) return f;
  sqlite::Statement read, write;
  if (auto f = db.Prepare("SELECT rowid, time, id, amount, proof, recipient, proof_amount, checked, reason"
                          " FROM claims ORDER BY rowid",
                          read)) {
    return f;
  }
  if (auto f = db.Prepare("INSERT INTO claims_v1(rowid, time, id, amount, proof, recipient, proof_amount, checked,"
                          " reason, digest) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                          write)) {
    return f;
  }
  for (;;) {
    const int rc = read.Step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return db.Fail("read claims", rc);
    const std::string_view amount = read.TextView(3), proof = read.TextView(4);
    std::vector<std::string> cut;
    const bool amount_kept = amount.size() <= kMaxStoredAmount || ParseAmount(amount).has_value();
    if (!amount_kept) cut.push_back("amount too large: " + std::to_string(amount.size()) + " bytes");
    const bool proof_kept = proof.size() <= kMaxStoredProof;
    if (!proof_kept) cut.push_back("proof too large: " + std::to_string(proof.size()) + " bytes");
    write.Bind(1, read.Int(0));
    write.Bind(2, read.Int(1));
    write.Bind(3, read.Int(2));
    write.Bind(4, amount_kept ? amount : std::string_view());
    const std::string digest = proof.empty() ? std::string() : ProofDigest(proof);
    if (proof.empty()) {
      write.BindNull(5);
      write.BindNull(10);
    } else {
      write.Bind(5, proof_kept ? std::string(proof) : "sha3-256:" + digest);
      write.Bind(10, digest);
    }
    write.Bind(6, read.TextView(5));
    write.Bind(7, read.TextView(6));
    std::string reason(read.TextView(8));
    if (!cut.empty()) {
      // The old reason of a proof that is no longer kept spoke of its text.
      if (!proof_kept) reason.clear();
      std::string notes;
      for (const std::string& c : cut) notes += (notes.empty() ? "" : "; ") + c;
      reason = notes + (reason.empty() ? "" : "; ") + reason;
    }
    write.Bind(8, cut.empty() ? read.Int(7) : int64_t{0});
    write.Bind(9, base::Abbreviate(reason, kMaxErrorText));
    if (auto f = StepAll(db, write, "copy claim")) return f;
  }
  read = sqlite::Statement();
  write = sqlite::Statement();
  return db.Exec(
      "DROP TABLE claims;"
      "ALTER TABLE claims_v1 RENAME TO claims;"
      "UPDATE summary SET unchecked = (SELECT count(*) FROM claims WHERE checked = 0);");
}

// Brings the file to this release's layout in one transaction: creates a new
// file's tables, or moves a first release's file on. A crash on the way
// leaves the file as it was.
sqlite::Failure EnsureSchema(sqlite::Connection& db) {
  if (auto f = db.Exec("BEGIN IMMEDIATE")) return f;
  auto fail = [&](sqlite::Failure f) {
    (void)db.Exec("ROLLBACK");
    return f;
  };
  int64_t version = 0, old_claims = 0;
  if (auto f = QueryInt(db, "PRAGMA user_version", version)) return fail(f);
  if (version > kSchemaVersion) {
    return fail({base::Error("ledger layout " + std::to_string(version) + " is newer than this program's"),
                 SQLITE_ERROR});
  }
  if (version == kSchemaVersion) return db.Exec("COMMIT");
  if (auto f = QueryInt(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'claims'", old_claims)) {
    return fail(f);
  }
  if (old_claims != 0) {
    if (auto f = MigrateClaims(db)) return fail(f);
  }
  const std::string schema = ClaimsTable("claims") + kOtherTables + "PRAGMA user_version=" +
                             std::to_string(kSchemaVersion) + ";";
  if (auto f = db.Exec(schema.c_str())) return fail(f);
  if (auto f = db.Exec("COMMIT")) return fail(f);
  return {};
}

}  // namespace

struct Ledger::Writer {
  sqlite::Connection db;
  sqlite::Statement begin, commit, rollback;
  sqlite::Statement add_attempt, trim_attempts, add_claim;
  sqlite::Statement get_total, put_total, get_summary, put_summary;
};

Ledger::Ledger(std::string path) : path_(std::move(path)) {}
Ledger::~Ledger() = default;

sqlite::Failure Ledger::OpenWriter() {
  auto w = std::make_unique<Writer>();
  if (auto f = w->db.Open(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) return f;
  // The claim thread may wait for a lock held elsewhere; the web server's
  // reader does not.
  sqlite3_busy_timeout(w->db.get(), 5000);
  // The page size holds only for a file that has no page yet, so it comes
  // before the switch to WAL, which writes the first one.
  const std::string page_size = "PRAGMA page_size=" + std::to_string(kPageSize) + ";";
  if (auto f = w->db.Exec(page_size.c_str())) return f;
  // WAL lets the web server read while the loop writes; FULL syncs each
  // commit, so an acknowledged claim survives a power cut as well as a kill.
  if (auto f = w->db.Exec("PRAGMA journal_mode=WAL;")) return f;
  if (auto f = w->db.Exec("PRAGMA synchronous=FULL;")) return f;
  if (auto f = w->db.Exec(kConnectionPragmas)) return f;
  if (auto f = EnsureSchema(w->db)) return f;
  // A file made by an earlier release keeps its page size.
  int64_t page = kPageSize;
  if (auto f = QueryInt(w->db, "PRAGMA page_size", page)) return f;
  const std::string checkpoints = "PRAGMA wal_autocheckpoint=" + std::to_string(kCheckpointBytes / std::max<int64_t>(page, 512)) +
                                  "; PRAGMA journal_size_limit=" + std::to_string(2 * kCheckpointBytes) + ";";
  if (auto f = w->db.Exec(checkpoints.c_str())) return f;
  struct {
    sqlite::Statement* stmt;
    const char* sql;
  } const statements[] = {
      {&w->begin, "BEGIN IMMEDIATE"},
      {&w->commit, "COMMIT"},
      {&w->rollback, "ROLLBACK"},
      {&w->add_attempt, "INSERT INTO attempts(time, outcome, error) VALUES(?1, ?2, ?3)"},
      // Every kAttemptsTrimmed-th attempt trims those beyond the newest
      // kAttemptsKept at once: deleting one row with each attempt rewrote a
      // page of the table, and its frame in the log, every time.
      {&w->trim_attempts,
       "DELETE FROM attempts WHERE last_insert_rowid() % ?2 = 0 AND rowid <= last_insert_rowid() - ?1"},
      {&w->add_claim,
       "INSERT OR IGNORE INTO claims(time, id, amount, proof, recipient, proof_amount, checked, reason, digest)"
       " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"},
      {&w->get_total, "SELECT amount, claims FROM totals WHERE start = ?1"},
      {&w->put_total, "INSERT OR REPLACE INTO totals(start, amount, claims) VALUES(?1, ?2, ?3)"},
      {&w->get_summary, "SELECT amount, claims, unchecked FROM summary WHERE one = 1"},
      {&w->put_summary, "INSERT OR REPLACE INTO summary(one, amount, claims, unchecked) VALUES(1, ?1, ?2, ?3)"},
  };
  for (const auto& s : statements) {
    if (auto f = w->db.Prepare(s.sql, *s.stmt)) return f;
  }
  writer_ = std::move(w);
  return {};
}

std::string Ledger::MoveAside(int64_t now) {
  writer_.reset();
  {
    std::lock_guard lock(reader_mu_);
    reader_.Close();
  }
  std::string target = path_ + ".corrupt-" + std::to_string(now);
  struct stat st {};
  for (int n = 2; ::stat(target.c_str(), &st) == 0; ++n) {
    target = path_ + ".corrupt-" + std::to_string(now) + "." + std::to_string(n);
  }
  if (std::rename(path_.c_str(), target.c_str()) != 0) return {};
  // The log goes with the file, under the name SQLite looks for beside it;
  // the index of the log is rebuilt from it on demand.
  std::rename((path_ + "-wal").c_str(), (target + "-wal").c_str());
  std::remove((path_ + "-shm").c_str());
  generation_.fetch_add(1);
  return target;
}

base::Error Ledger::Open(int64_t now, std::string* moved_to) {
  std::lock_guard lock(writer_mu_);
  writer_.reset();
  sqlite::Failure f = OpenWriter();
  if (f.Corrupt()) {
    writer_.reset();
    std::string target = MoveAside(now);
    if (target.empty()) return f.error;
    if (moved_to != nullptr) *moved_to = target;
    f = OpenWriter();
  }
  if (f) writer_.reset();
  return f.error;
}

sqlite::Failure Ledger::RecordOnce(const LedgerAttempt& attempt, const LedgerEntry* entry, bool* added) {
  Writer& w = *writer_;
  auto run = [&](sqlite::Statement& s, const char* what) -> sqlite::Failure {
    int rc = s.Step();
    sqlite::Failure f;
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) f = w.db.Fail(what, rc);
    s.Reset();
    return f;
  };
  if (auto f = run(w.begin, "begin")) return f;
  auto fail = [&](sqlite::Failure f) {
    w.rollback.Step();
    w.rollback.Reset();
    return f;
  };

  w.add_attempt.Bind(1, attempt.time);
  w.add_attempt.Bind(2, std::string_view(attempt.ok ? "success" : "failure"));
  w.add_attempt.Bind(3, base::Abbreviate(attempt.error, kMaxErrorText));
  if (auto f = run(w.add_attempt, "insert attempt")) return fail(f);
  w.trim_attempts.Bind(1, kAttemptsKept);
  w.trim_attempts.Bind(2, kAttemptsTrimmed);
  if (auto f = run(w.trim_attempts, "trim attempts")) return fail(f);

  bool inserted = false;
  if (entry != nullptr) {
    const LedgerEntry& e = *entry;
    w.add_claim.Bind(1, e.time);
    w.add_claim.Bind(2, static_cast<int64_t>(e.id));
    w.add_claim.Bind(3, e.amount);
    if (e.proof.empty()) {
      w.add_claim.BindNull(4);
      w.add_claim.BindNull(9);
    } else {
      w.add_claim.Bind(4, e.proof);
      w.add_claim.Bind(9, e.digest.empty() ? ProofDigest(e.proof) : e.digest);
    }
    w.add_claim.Bind(5, e.recipient);
    w.add_claim.Bind(6, e.proofAmount);
    w.add_claim.Bind(7, int64_t{e.checked ? 1 : 0});
    w.add_claim.Bind(8, e.reason);
    if (auto f = run(w.add_claim, "insert claim")) return fail(f);
    inserted = w.db.Changes() == 1;
  }

  if (inserted) {
    const LedgerEntry& e = *entry;
    // The quarter hour's total and the summary change in the same
    // transaction as the row, so they always agree with the claims table.
    const int64_t bucket = BucketOf(e.time);
    DecimalSum total;
    int64_t claims = 0;
    w.get_total.Bind(1, bucket);
    int rc = w.get_total.Step();
    if (rc == SQLITE_ROW) {
      total.AddTotal(w.get_total.Text(0));
      claims = w.get_total.Int(1);
    }
    w.get_total.Reset();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(w.db.Fail("read total", rc));
    total.Add(e.amount);
    w.put_total.Bind(1, bucket);
    w.put_total.Bind(2, total.Text());
    w.put_total.Bind(3, claims + 1);
    if (auto f = run(w.put_total, "write total")) return fail(f);

    DecimalSum all;
    int64_t all_claims = 0, unchecked = 0;
    rc = w.get_summary.Step();
    if (rc == SQLITE_ROW) {
      all.AddTotal(w.get_summary.Text(0));
      all_claims = w.get_summary.Int(1);
      unchecked = w.get_summary.Int(2);
    }
    w.get_summary.Reset();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(w.db.Fail("read summary", rc));
    all.Add(e.amount);
    w.put_summary.Bind(1, all.Text());
    w.put_summary.Bind(2, all_claims + 1);
    w.put_summary.Bind(3, unchecked + (e.checked ? 0 : 1));
    if (auto f = run(w.put_summary, "write summary")) return fail(f);
  }

  if (auto f = run(w.commit, "commit")) return fail(f);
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
    std::string target = MoveAside(attempt.time);
    if (target.empty()) return f.error;
    if (moved_to != nullptr) *moved_to = target;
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

Ledger& ProcessLedger() {
  static Ledger* ledger = new Ledger(kLedgerFile);  // never destroyed: both threads use it to the end
  return *ledger;
}

base::Error LedgerRecorder::Outcome(base::Error err, const std::string& moved_to) {
  if (!moved_to.empty()) logging::Print("ledger file corrupt, moved aside to " + moved_to);
  if (err) {
    if (!failing_) logging::Print("ledger store error: " + err.Text());
    failing_ = true;
    return err;
  }
  if (failing_) logging::Print("ledger store recovered");
  failing_ = false;
  return err;
}

base::Error LedgerRecorder::Open(int64_t now) {
  std::string moved_to;
  base::Error err = ledger_.Open(now, &moved_to);
  return Outcome(std::move(err), moved_to);
}

base::Error LedgerRecorder::Record(int64_t now, const base::Result<common::ClaimResponse>& result,
                            std::string_view beneficiary) {
  LedgerAttempt attempt{now, result.Ok(), result.Ok() ? std::string() : result.Err().Text()};
  std::optional<LedgerEntry> entry;
  // Only claims that the cache would store, the ones that carry an amount.
  if (result.Ok() && !result->Amount.empty()) entry = MakeLedgerEntry(now, *result, beneficiary);
  std::string moved_to;
  base::Error err = ledger_.Record(attempt, entry ? &*entry : nullptr, nullptr, &moved_to);
  return Outcome(std::move(err), moved_to);
}

}  // namespace node
