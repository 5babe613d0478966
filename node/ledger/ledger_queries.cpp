// The ledger's reading side, for the web server: short queries on a
// connection of its own, which WAL lets run beside the loop's writes.
#include <algorithm>
#include <iterator>
#include <limits>

#include "common/util.h"
#include "lib/base/utf8.h"
#include "node/budgets.h"
#include "node/ledger/ledger.h"
#include "node/ledger/ledger_schema.h"

namespace node {

namespace {

// An EIP-55 address has 42 characters; a little room for anything else a
// row may hold there.
constexpr std::size_t kMaxRecipientText = 64;

// The claims' texts, in the order a row's reason names those left out.
// Files written by earlier releases keep texts of megabytes, so each is read
// through a blob handle, which reads only the bytes asked for: a stored text
// over its budget never leaves the file whole.
struct TextColumn {
  const char* name;
  std::size_t budget;
  std::string LedgerEntry::*field;
};
constexpr TextColumn kTextColumns[] = {
    {"amount", kMaxStoredAmount, &LedgerEntry::amount},
    {"proof", kMaxStoredProof, &LedgerEntry::proof},
    {"recipient", kMaxRecipientText, &LedgerEntry::recipient},
    {"proof_amount", kMaxStoredAmount, &LedgerEntry::proofAmount},
    {"reason", kMaxErrorText, &LedgerEntry::reason},
};

// The texts themselves are not selected: typeof() needs none of a value's
// bytes, so stepping loads no more than the row's other columns.
constexpr const char* kRowColumns =
    "rowid, time, id, checked, typeof(amount), typeof(proof), typeof(recipient), typeof(proof_amount), "
    "typeof(reason)";
constexpr int kFirstTypeColumn = 4;

// One blob handle per text column, moved from row to row, and closed on
// every way out.
class TextReader {
 public:
  TextReader(sqlite::Connection& db, const char* table) : db_(db), table_(table) {}
  // A handle that only reads has nothing to lose when it closes.
  ~TextReader() {
    for (sqlite3_blob* b : blobs_) sqlite3_blob_close(b);
  }
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  // Column `i` (named `column`) of row `rowid`: up to `limit` bytes of it
  // into `out`, and its whole length into `length`.
  base::Error Read(std::size_t i, const char* column, int64_t rowid, std::size_t limit, std::string& out,
                   int64_t& length) {
    sqlite3_blob*& b = blobs_[i];
    const int rc = b == nullptr ? sqlite3_blob_open(db_.get(), "main", table_, column, rowid, 0, &b)
                                : sqlite3_blob_reopen(b, rowid);
    if (rc != SQLITE_OK) {
      const sqlite::Failure f = db_.Fail("read ledger", rc);
      // A handle that failed to move cannot be used again.
      sqlite3_blob_close(b);
      b = nullptr;
      return f.error;
    }
    length = sqlite3_blob_bytes(b);
    const int n = static_cast<int>(std::min<int64_t>(length, static_cast<int64_t>(limit)));
    out.resize(static_cast<std::size_t>(n));
    if (n > 0) {
      if (const int r = sqlite3_blob_read(b, out.data(), n, 0); r != SQLITE_OK) {
        return db_.Fail("read ledger", r).error;
      }
    }
    return {};
  }

 private:
  sqlite::Connection& db_;
  const char* table_;
  sqlite3_blob* blobs_[std::size(kTextColumns)] = {};
};

// A row as kRowColumns selects it, with its texts read within their
// budgets. The row then reads as the writer keeps a claim over a budget
// today: a text left out is named at the front of the reason ("proof too
// large: N bytes"), the reason that spoke of a proof left out goes with it,
// and the row counts as unchecked. A reason over its budget is cut.
base::Error ReadRow(const sqlite::Statement& s, TextReader& texts, LedgerRow& r) {
  r.rowid = s.Int(0);
  r.time = s.Int(1);
  r.id = static_cast<uint32_t>(s.Int(2));
  r.checked = s.Int(3) != 0;
  std::vector<std::string> left_out;
  bool proof_left_out = false, reason_cut = false;
  for (std::size_t i = 0; i < std::size(kTextColumns); ++i) {
    const TextColumn& c = kTextColumns[i];
    std::string& field = r.*c.field;
    field.clear();
    const std::string_view type = s.TextView(kFirstTypeColumn + static_cast<int>(i));
    if (type != "text" && type != "blob") continue;  // NULL reads as ""; a TEXT column holds nothing else
    int64_t length = 0;
    // One byte past the budget tells a text that is over it.
    if (base::Error err = texts.Read(i, c.name, r.rowid, c.budget + 1, field, length)) return err;
    if (static_cast<uint64_t>(length) <= c.budget) continue;
    if (c.field == &LedgerEntry::reason) {
      reason_cut = true;
      continue;
    }
    field.clear();
    left_out.push_back(std::string(c.name) + " too large: " + std::to_string(length) + " bytes");
    if (c.field == &LedgerEntry::proof) proof_left_out = true;
  }
  if (proof_left_out) r.reason.clear();
  if (reason_cut) r.reason = std::string(base::CutUTF8(r.reason, kMaxErrorText - 3)) + "...";
  if (!left_out.empty()) {
    r.checked = false;
    std::string notes;
    for (const std::string& note : left_out) notes += (notes.empty() ? "" : "; ") + note;
    r.reason = notes + (r.reason.empty() ? "" : "; ") + r.reason;
    r.reason = base::Abbreviate(r.reason, kMaxErrorText);
  }
  return {};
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

// Steps `s`, a query of kRowColumns from claims, to its end.
base::Result<std::vector<LedgerRow>> ReadRows(sqlite::Connection& db, sqlite::Statement& s) {
  std::vector<LedgerRow> out;
  TextReader texts(db, "claims");
  base::Error row_err;
  base::Error err = Each(db, s, [&](const sqlite::Statement& r) {
    if (row_err) return;
    out.emplace_back();
    row_err = ReadRow(r, texts, out.back());
  });
  if (row_err) return row_err;
  if (err) return err;
  return out;
}

// Whether `table` is in the file yet. A look that fails (the file locked
// while the writer makes it) gives that failure, busy when it is one.
base::Result<bool> HasTable(sqlite::Connection& db, const char* table) {
  sqlite::Statement s;
  if (auto f = db.Prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", s)) return f.error;
  s.Bind(1, std::string_view(table));
  const int rc = s.Step();
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return db.Fail("read ledger", rc).error;
}

// Prepares `sql`, a read of `table`. A file the writer has just created has
// no tables until its first commit: it reads as an empty ledger, like a
// missing file (false). A connection keeps the schema it read last, so a
// prepare can fail on a table committed since; the look at sqlite_master
// reads the new schema, and the prepare is made once more.
base::Result<bool> PrepareRead(sqlite::Connection& db, std::string_view sql, const char* table,
                               sqlite::Statement& s) {
  if (!db.Prepare(sql, s)) return true;
  const base::Result<bool> has = HasTable(db, table);
  if (!has) return has.Err();
  if (!*has) return false;
  if (auto f = db.Prepare(sql, s)) return f.error;
  return true;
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
  if (!reader_.IsOpen() && common::Exists(path_)) {
    // Read-write although it never writes: a WAL reader updates the shared
    // index beside the file.
    if (auto f = reader_.Open(path_, SQLITE_OPEN_READWRITE)) return f.error;
    // The web server's one thread must not wait on a lock held elsewhere:
    // a read that finds one fails at once with EBUSY, which the routes answer
    // with 503. A few milliseconds ride out the writer's brief locks.
    sqlite3_busy_timeout(reader_.get(), 5);
    const std::string pragmas = std::string("PRAGMA query_only=1;") + kConnectionPragmas;
    if (auto f = reader_.Exec(pragmas.c_str())) {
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
    const base::Result<bool> ready =
        PrepareRead(db, "SELECT amount, claims, unchecked FROM summary WHERE one = 1", "summary", s);
    if (!ready) return ready.Err();
    if (!*ready) return out;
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
    const base::Result<bool> ready = PrepareRead(
        db, "SELECT start, amount, claims FROM totals WHERE start >= ?1 AND start < ?2 ORDER BY start", "totals", s);
    if (!ready) return ready.Err();
    if (!*ready) return true;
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

base::Result<std::vector<LedgerRow>> Ledger::Claims(ClaimOrder order, int64_t cursor, int limit) {
  const bool newest_first = order == ClaimOrder::kNewestFirst;
  if (newest_first && cursor <= 0) cursor = std::numeric_limits<int64_t>::max();
  return Read([&](sqlite::Connection& db) -> base::Result<std::vector<LedgerRow>> {
    std::vector<LedgerRow> out;
    if (!db.IsOpen()) return out;
    sqlite::Statement s;
    const std::string sql = std::string("SELECT ") + kRowColumns +
                            (newest_first ? " FROM claims WHERE rowid < ?1 ORDER BY rowid DESC LIMIT ?2"
                                          : " FROM claims WHERE rowid > ?1 ORDER BY rowid LIMIT ?2");
    const base::Result<bool> ready = PrepareRead(db, sql, "claims", s);
    if (!ready) return ready.Err();
    if (!*ready) return out;
    s.Bind(1, cursor);
    s.Bind(2, int64_t{limit});
    return ReadRows(db, s);
  });
}

base::Result<std::vector<LedgerAttempt>> Ledger::Attempts() {
  return Read([](sqlite::Connection& db) -> base::Result<std::vector<LedgerAttempt>> {
    std::vector<LedgerAttempt> out;
    if (!db.IsOpen()) return out;
    sqlite::Statement s;
    const base::Result<bool> ready = PrepareRead(
        db,
        "SELECT rowid, time, outcome = 'success', typeof(error) IN ('text', 'blob') FROM attempts"
        " WHERE rowid >= coalesce((SELECT rowid FROM attempts ORDER BY rowid DESC LIMIT 1 OFFSET ?1 - 1), 0)"
        " ORDER BY rowid",
        "attempts", s);
    if (!ready) return ready.Err();
    if (!*ready) return out;
    s.Bind(1, kAttemptsKept);
    // Earlier releases kept errors of megabytes: each is read up to its budget.
    TextReader texts(db, "attempts");
    base::Error row_err;
    base::Error err = Each(db, s, [&](const sqlite::Statement& r) {
      if (row_err) return;
      LedgerAttempt& a = out.emplace_back(LedgerAttempt{r.Int(1), r.Int(2) != 0, {}});
      if (r.Int(3) == 0) return;
      int64_t length = 0;
      row_err = texts.Read(0, "error", r.Int(0), kMaxErrorText + 1, a.error, length);
      if (static_cast<uint64_t>(length) > kMaxErrorText) {
        a.error = std::string(base::CutUTF8(a.error, kMaxErrorText - 3)) + "...";
      }
    });
    if (row_err) return row_err;
    if (err) return err;
    return out;
  });
}

}  // namespace node
