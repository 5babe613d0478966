// The ledger file's layout, and its upgrade from the first release's.
#include "node/ledger/ledger_schema.h"

#include <string>
#include <vector>

#include "lib/base/utf8.h"
#include "lib/log/log.h"
#include "node/budgets.h"
#include "node/ledger/ledger.h"

namespace node {

namespace {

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
    if (auto f = db.Run(write, "copy claim")) return f;
  }
  read = sqlite::Statement();
  write = sqlite::Statement();
  return db.Exec(
      "DROP TABLE claims;"
      "ALTER TABLE claims_v1 RENAME TO claims;"
      "UPDATE summary SET unchecked = (SELECT count(*) FROM claims WHERE checked = 0);");
}

}  // namespace

sqlite::Failure EnsureSchema(sqlite::Connection& db) {
  if (auto f = db.Exec("BEGIN IMMEDIATE")) return f;
  auto fail = [&](sqlite::Failure f) {
    ReportRollback(db, db.Exec("ROLLBACK"));
    return f;
  };
  int64_t version = 0, old_claims = 0;
  if (auto f = db.QueryInt("PRAGMA user_version", version)) return fail(f);
  if (version > kSchemaVersion) {
    return fail({base::Error("ledger layout " + std::to_string(version) + " is newer than this program's"),
                 SQLITE_ERROR});
  }
  if (version == kSchemaVersion) return db.Exec("COMMIT");
  if (auto f = db.QueryInt("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'claims'", old_claims)) {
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

void ReportRollback(const sqlite::Connection& db, const sqlite::Failure& f) {
  if (f && sqlite3_get_autocommit(db.get()) == 0) logging::Print("ledger rollback error: " + f.error.Text());
}

}  // namespace node
