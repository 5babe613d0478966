// The ledger file's layout: a new file's tables, the upgrade of a file an
// earlier release wrote, the settings each connection to it applies, and
// the report of a rollback that left a failed transaction open. Inside
// node/ledger only.
#pragma once

#include "node/ledger/sqlite.h"

namespace node {

// Applied to both connections: a small page cache and no memory map, so a
// ledger of a million rows costs the device well under a megabyte.
inline constexpr const char* kConnectionPragmas =
    "PRAGMA cache_size=-256;"
    "PRAGMA mmap_size=0;"
    "PRAGMA temp_store=FILE;";

// Brings the file to this release's layout in one transaction: creates a new
// file's tables, or moves a first release's file on. A crash on the way
// leaves the file as it was.
sqlite::Failure EnsureSchema(sqlite::Connection& db);

// Ends a transaction that failed with the rollback's own outcome `f`. SQLite
// often ended it already (a full disk, an I/O error), and then there is
// nothing to say; a rollback that fails with the transaction still open is
// logged. The caller closes the connection after a failure, which ends it.
void ReportRollback(const sqlite::Connection& db, const sqlite::Failure& f);

}  // namespace node
