// A thin owner for SQLite handles: a connection and its prepared statements,
// closed on every way out, with errors as values.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace node::sqlite {

// An error from a connection: its text, and the primary result code, which
// tells a corrupt file (SQLITE_CORRUPT, SQLITE_NOTADB) from the rest. A file
// locked by another connection (SQLITE_BUSY, SQLITE_LOCKED) gives an error
// whose Code() is EBUSY, so that callers outside this file can tell "try
// later" from a failure without knowing SQLite.
struct [[nodiscard]] Failure {
  base::Error error;
  int code = SQLITE_OK;
  explicit operator bool() const { return static_cast<bool>(error); }
  bool Corrupt() const { return code == SQLITE_CORRUPT || code == SQLITE_NOTADB; }
};

class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& o) noexcept : stmt_(o.stmt_), bind_rc_(o.bind_rc_) { o.stmt_ = nullptr; }
  Statement& operator=(Statement&& o) noexcept;
  // Finalizing gives the last step's error once more, which its caller saw.
  ~Statement() { sqlite3_finalize(stmt_); }

  // Parameters count from 1, as in SQLite. A bind that fails (an index out
  // of range, a text over the connection's length limit) is kept, and the
  // next Step gives its code without running the statement; Reset forgets it.
  void Bind(int i, int64_t v) { Keep(sqlite3_bind_int64(stmt_, i, v)); }
  // Always text: an empty view may have no data at all, which SQLite would
  // bind as NULL.
  void Bind(int i, std::string_view v) {
    Keep(sqlite3_bind_text64(stmt_, i, v.empty() ? "" : v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }
  void BindNull(int i) { Keep(sqlite3_bind_null(stmt_, i)); }

  // SQLITE_ROW, SQLITE_DONE or an error code.
  [[nodiscard]] int Step() { return bind_rc_ != SQLITE_OK ? bind_rc_ : sqlite3_step(stmt_); }
  // Ready for the next run, with no parameter bound. What the last step
  // gave is not looked at again: its caller has seen it.
  void Reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    bind_rc_ = SQLITE_OK;
  }

  int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
  // NULL reads as "". The view lasts until the next step or reset.
  std::string Text(int col) const { return std::string(TextView(col)); }
  std::string_view TextView(int col) const;

  sqlite3_stmt* get() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  friend class Connection;
  void Keep(int rc) {
    if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  }
  sqlite3_stmt* stmt_ = nullptr;
  int bind_rc_ = SQLITE_OK;  // the first failed bind's code since the last reset
};

class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { Close(); }

  // `flags` as for sqlite3_open_v2; the connection is used by one thread at
  // a time (its owner's lock), so SQLite's own mutexes are left out. The
  // file and its "-wal" and "-shm" companions are never reached through a
  // symbolic link, and each must be a regular file where it exists: a link
  // left under the name would otherwise have SQLite create files wherever
  // it points.
  Failure Open(const std::string& path, int flags);
  void Close();
  bool IsOpen() const { return db_ != nullptr; }

  Failure Exec(const char* sql);
  Failure Prepare(std::string_view sql, Statement& out);
  // Runs `s` once for what it does, a row it gives unread; "<what>: ..." when
  // it fails. The statement is reset either way.
  Failure Run(Statement& s, std::string_view what);
  // The first column of `sql`'s first row, 0 when it gives none.
  Failure QueryInt(const char* sql, int64_t& out);
  // The failure of a call that gave `code`: "<what>: <sqlite's message>",
  // the connection's last error when that is the call's, else the code's
  // own text (a failed bind's code comes from Step after later binds may
  // have cleared the connection's error).
  Failure Fail(std::string_view what, int code) const;

  int64_t Changes() const { return sqlite3_changes64(db_); }
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace node::sqlite
