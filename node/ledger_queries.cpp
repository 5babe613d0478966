// The ledger's reading side, for the web server: short queries on a
// connection of its own, which WAL lets run beside the loop's writes.
#include <sys/stat.h>

#include <limits>

#include "node/ledger.h"

namespace node {

namespace {

constexpr const char* kRowColumns = "rowid, time, id, amount, proof, recipient, proof_amount, checked, reason";

LedgerRow ReadRow(const sqlite::Statement& s) {
  LedgerRow r;
  r.rowid = s.Int(0);
  r.time = s.Int(1);
  r.id = static_cast<uint32_t>(s.Int(2));
  r.amount = s.Text(3);
  r.proof = s.Text(4);
  r.recipient = s.Text(5);
  r.proofAmount = s.Text(6);
  r.checked = s.Int(7) != 0;
  r.reason = s.Text(8);
  return r;
}

// Steps `s` to its end, handing each row to `row`.
template <typename F>
base::Error Each(sqlite::Connection& db, sqlite::Statement& s, F&& row) {
  for (;;) {
    int rc = s.Step();
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return db.Fail("read ledger", rc).error;
    row(s);
  }
}

// A file the writer has just created has no tables until its first commit:
// it reads as an empty ledger, like a missing file.
bool Unready(sqlite::Connection& db, const char* table) {
  sqlite::Statement s;
  if (db.Prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", s)) return false;
  s.Bind(1, std::string_view(table));
  return s.Step() == SQLITE_DONE;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// The reader connection is opened on first use and again after the file was
// moved aside. Without the file there is nothing to read: `query` is given a
// closed connection and answers an empty result.
template <typename F>
auto Ledger::Read(F&& query) -> decltype(query(std::declval<sqlite::Connection&>())) {
  std::lock_guard lock(reader_mu_);
  const uint64_t generation = generation_.load();
  if (reader_.IsOpen() && reader_generation_ != generation) reader_.Close();
  if (!reader_.IsOpen() && FileExists(path_)) {
    // Read-write although it never writes: a WAL reader updates the shared
    // index beside the file.
    if (auto f = reader_.Open(path_, SQLITE_OPEN_READWRITE)) return f.error;
    sqlite3_busy_timeout(reader_.get(), 1000);
    if (auto f = reader_.Exec(
            "PRAGMA query_only=1; PRAGMA cache_size=-256; PRAGMA mmap_size=0; PRAGMA temp_store=FILE;")) {
      reader_.Close();
      return f.error;
    }
    reader_generation_ = generation;
  }
  auto result = query(reader_);
  // A connection that failed is not kept: the next request starts afresh.
  if (!result.Ok()) reader_.Close();
  return result;
}

LedgerSummary Ledger::SummaryOf(const sqlite::Statement& row) {
  LedgerSummary out;
  DecimalSum sum;
  sum.AddTotal(row.Text(0));
  out.amount = sum.Value();
  out.claims = row.Int(1);
  out.unchecked = row.Int(2);
  return out;
}

base::Result<LedgerSummary> Ledger::Summary() {
  return Read([](sqlite::Connection& db) -> base::Result<LedgerSummary> {
    LedgerSummary out;
    if (!db.IsOpen()) return out;
    sqlite::Statement s;
    if (auto f = db.Prepare("SELECT amount, claims, unchecked FROM summary WHERE one = 1", s)) {
      if (Unready(db, "summary")) return out;
      return f.error;
    }
    if (auto err = Each(db, s, [&](const sqlite::Statement& r) { out = SummaryOf(r); })) {
      return err;
    }
    return out;
  });
}

base::Error Ledger::EachBucket(int64_t from, int64_t to, const std::function<void(const LedgerBucket&)>& each) {
  base::Result<bool> r = Read([&](sqlite::Connection& db) -> base::Result<bool> {
    if (!db.IsOpen()) return true;
    sqlite::Statement s;
    if (auto f = db.Prepare("SELECT start, amount, claims FROM totals WHERE start >= ?1 AND start < ?2 ORDER BY start",
                            s)) {
      if (Unready(db, "totals")) return true;
      return f.error;
    }
    s.Bind(1, from);
    s.Bind(2, to);
    LedgerBucket b;
    if (auto err = Each(db, s, [&](const sqlite::Statement& row) {
          b.start = row.Int(0);
          b.amount.assign(row.TextView(1));  // reuses the text's room: no allocation per row
          b.claims = row.Int(2);
          each(b);
        })) {
      return err;
    }
    return true;
  });
  return r.Ok() ? base::Error() : r.Err();
}

base::Result<std::vector<LedgerRow>> Ledger::Newest(int64_t before, int limit) {
  if (before <= 0) before = std::numeric_limits<int64_t>::max();
  return Read([&](sqlite::Connection& db) -> base::Result<std::vector<LedgerRow>> {
    std::vector<LedgerRow> out;
    if (!db.IsOpen()) return out;
    sqlite::Statement s;
    std::string sql = std::string("SELECT ") + kRowColumns + " FROM claims WHERE rowid < ?1 ORDER BY rowid DESC LIMIT ?2";
    if (auto f = db.Prepare(sql, s)) {
      if (Unready(db, "claims")) return out;
      return f.error;
    }
    s.Bind(1, before);
    s.Bind(2, int64_t{limit});
    if (auto err = Each(db, s, [&](const sqlite::Statement& r) { out.push_back(ReadRow(r)); })) return err;
    return out;
  });
}

base::Result<std::vector<LedgerRow>> Ledger::Oldest(int64_t after, int limit) {
  return Read([&](sqlite::Connection& db) -> base::Result<std::vector<LedgerRow>> {
    std::vector<LedgerRow> out;
    if (!db.IsOpen()) return out;
    sqlite::Statement s;
    std::string sql = std::string("SELECT ") + kRowColumns + " FROM claims WHERE rowid > ?1 ORDER BY rowid LIMIT ?2";
    if (auto f = db.Prepare(sql, s)) {
      if (Unready(db, "claims")) return out;
      return f.error;
    }
    s.Bind(1, after);
    s.Bind(2, int64_t{limit});
    if (auto err = Each(db, s, [&](const sqlite::Statement& r) { out.push_back(ReadRow(r)); })) return err;
    return out;
  });
}

base::Result<std::vector<LedgerAttempt>> Ledger::Attempts() {
  return Read([](sqlite::Connection& db) -> base::Result<std::vector<LedgerAttempt>> {
    std::vector<LedgerAttempt> out;
    if (!db.IsOpen()) return out;
    sqlite::Statement s;
    if (auto f = db.Prepare("SELECT time, outcome, error FROM attempts ORDER BY rowid", s)) {
      if (Unready(db, "attempts")) return out;
      return f.error;
    }
    if (auto err = Each(db, s, [&](const sqlite::Statement& r) {
          out.push_back({r.Int(0), r.Text(1) == "success", r.Text(2)});
        })) {
      return err;
    }
    return out;
  });
}

}  // namespace node
