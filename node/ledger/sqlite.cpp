#include "node/ledger/sqlite.h"

#include <sys/stat.h>

#include <cerrno>

namespace node::sqlite {

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(stmt_);
    stmt_ = o.stmt_;
    bind_rc_ = o.bind_rc_;
    o.stmt_ = nullptr;
  }
  return *this;
}

std::string_view Statement::TextView(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

Failure Connection::Open(const std::string& path, int flags) {
  Close();
  // SQLITE_OPEN_NOFOLLOW refuses a link under the database's own name; the
  // companions are looked at here, as is a FIFO or a device under any name.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string name = path + suffix;
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return {base::Error("open " + name + ": not a regular file"), SQLITE_CANTOPEN};
    }
  }
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK) {
    Failure f = Fail("open " + path, rc);
    Close();
    return f;
  }
  sqlite3_extended_result_codes(db_, 0);
  return {};
}

void Connection::Close() {
  if (db_ == nullptr) return;
  // Statements are owned by callers and finalized before this; v2 waits for
  // any that are not instead of failing.
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

Failure Connection::Exec(const char* sql) {
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Fail("exec", rc);
  return {};
}

Failure Connection::Prepare(std::string_view sql, Statement& out) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                              nullptr);
  if (rc != SQLITE_OK) return Fail("prepare", rc);
  out = Statement();
  out.stmt_ = stmt;
  return {};
}

Failure Connection::Run(Statement& s, std::string_view what) {
  const int rc = s.Step();
  Failure f;
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) f = Fail(what, rc);
  s.Reset();
  return f;
}

Failure Connection::QueryInt(const char* sql, int64_t& out) {
  Statement s;
  if (Failure f = Prepare(sql, s)) return f;
  const int rc = s.Step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Fail("read", rc);
  out = rc == SQLITE_ROW ? s.Int(0) : 0;
  return {};
}

Failure Connection::Fail(std::string_view what, int code) const {
  // A step's generic code hides the specific one until the statement is reset.
  int primary = code & 0xff;
  if (db_ != nullptr && (primary == SQLITE_ERROR || primary == SQLITE_OK)) primary = sqlite3_errcode(db_) & 0xff;
  const bool own = db_ != nullptr && (sqlite3_errcode(db_) & 0xff) == primary;
  std::string msg = own ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
  const int errno_code = primary == SQLITE_BUSY || primary == SQLITE_LOCKED ? EBUSY : 0;
  return {base::Error(std::string(what) + ": " + msg, errno_code), primary};
}

}  // namespace node::sqlite
