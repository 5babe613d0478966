// Opening the ledger's file for the claim loop: the connection's settings,
// the layout brought up to date, and a file that turns out corrupt moved
// aside so that a new one can begin.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "common/util.h"
#include "lib/log/log.h"
#include "node/ledger/ledger.h"
#include "node/ledger/ledger_schema.h"
#include "node/ledger/ledger_writer.h"

namespace node {

namespace {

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

}  // namespace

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
  if (auto f = w->db.QueryInt("PRAGMA page_size", page)) return f;
  const std::string checkpoints = "PRAGMA wal_autocheckpoint=" + std::to_string(kCheckpointBytes / std::max<int64_t>(page, 512)) +
                                  "; PRAGMA journal_size_limit=" + std::to_string(2 * kCheckpointBytes) + ";";
  if (auto f = w->db.Exec(checkpoints.c_str())) return f;
  if (auto f = w->PrepareStatements()) return f;
  writer_ = std::move(w);
  return {};
}

base::Result<std::string> Ledger::MoveAside(int64_t now, const base::Error& corrupt) {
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
  // A file that cannot be moved stays where it is, reported corrupt.
  if (std::rename(path_.c_str(), target.c_str()) != 0) return corrupt;
  // The log goes with the file, under the name SQLite looks for beside it.
  // Left behind, it would lie where the new file's log goes, and the new
  // file would drop or overwrite it: the file comes back to its log instead,
  // and the store fails until a later one can move both.
  const std::string wal = path_ + "-wal";
  if (std::rename(wal.c_str(), (target + "-wal").c_str()) != 0 && errno != ENOENT) {
    const int cause = errno;
    // Should even that fail, a reader that reopened the file since it was
    // closed above lets go of it.
    if (std::rename(target.c_str(), path_.c_str()) != 0) generation_.fetch_add(1);
    return common::PathError("rename", wal, cause).Wrap("move corrupt ledger aside");
  }
  // The index of the log is rebuilt from it on demand, and so is one left
  // behind, by the new file's first connection.
  const std::string shm = path_ + "-shm";
  if (std::remove(shm.c_str()) != 0 && errno != ENOENT) {
    const int cause = errno;
    logging::Print("ledger file corrupt, its log's index left in place: " +
                   common::PathError("remove", shm, cause).Text());
  }
  generation_.fetch_add(1);
  return target;
}

base::Error Ledger::Open(int64_t now, std::string* moved_to) {
  std::lock_guard lock(writer_mu_);
  writer_.reset();
  sqlite::Failure f = OpenWriter();
  if (f.Corrupt()) {
    writer_.reset();
    base::Result<std::string> target = MoveAside(now, f.error);
    if (!target) return target.Err();
    if (moved_to != nullptr) *moved_to = *target;
    f = OpenWriter();
  }
  if (f) writer_.reset();
  return f.error;
}

}  // namespace node
