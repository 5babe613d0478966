// The claim ledger: every stored claim, and the latest claim attempts, in
// claims.sqlite3 in the working directory.
//
// The claim loop writes through one connection, the web server reads through
// another; each connection has its own lock, and neither is ever taken while
// cacheLock is held. Amounts are decimal text (they reach 78 digits, beyond
// SQLite's integers) and are summed exactly in C++.
#pragma once

#include <boost/multiprecision/cpp_int.hpp>
#include <atomic>
#include <memory>
#include <utility>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/records.h"
#include "lib/base/error.h"
#include "node/ledger/sqlite.h"

namespace node {

inline constexpr const char* kLedgerFile = "claims.sqlite3";
// Attempts kept in the attempts table; older ones are dropped as new ones come.
inline constexpr int64_t kAttemptsKept = 1000;
// Attempts beyond those are removed this many at a time, so the table holds
// up to kAttemptsKept + kAttemptsTrimmed - 1 rows; readers see the newest
// kAttemptsKept.
inline constexpr int64_t kAttemptsTrimmed = 32;
// Per-day sums come from totals per quarter hour (UTC), which every time zone
// in use today splits into whole days.
inline constexpr int64_t kBucketSeconds = 900;

using Uint256 = boost::multiprecision::uint256_t;
using BigSum = boost::multiprecision::cpp_int;

// Decimal digits only (no sign, no blank, at least one digit), up to 2^256-1.
std::optional<Uint256> ParseAmount(std::string_view text);

// Adds decimal amounts exactly; text that is no amount adds nothing. Amounts
// that fit 64 bits are added without touching the big integer.
class DecimalSum {
 public:
  // An amount: decimal digits up to 2^256-1.
  void Add(std::string_view decimal);
  // A stored total: decimal digits of any length.
  void AddTotal(std::string_view decimal);
  // Another sum.
  void Add(const DecimalSum& other);
  void Add(const BigSum& v) { big_ += v; }
  BigSum Value() const { return big_ + small_; }
  std::string Text() const { return Value().str(); }

 private:
  BigSum big_;
  uint64_t small_ = 0;
};

// One claim as the ledger keeps it. Each text is bounded (node/budgets.h):
// what the validator sent beyond a budget is not kept, and the row says so.
struct LedgerEntry {
  int64_t time = 0;         // Unix seconds of the success
  uint32_t id = 0;          // the proof's claim id; 0 when it does not decode
  std::string amount;       // the answer's amount, as sent; "" when too large to keep
  std::string proof;        // the proof text, as sent; "sha3-256:<digest>" when too large to keep
  std::string recipient;    // the proof's recipient (EIP-55); "" when it does not decode
  std::string proofAmount;  // the proof's amount in decimal; "" when it does not decode
  bool checked = false;     // the amount and the recipient agree with the proof
  std::string reason;       // why not, when not checked
  std::string digest;       // the proof's SHA3-256 in hex, the key that keeps it unique; "" without proof
};

// The lower-case hex SHA3-256 of a proof text as the validator sent it: the
// digest that the sqlite3 tool's sha3(proof, 256) and Python's hashlib give,
// so an operator can check a row by hand.
std::string ProofDigest(std::string_view proof);

// The entry for a successful answer: the proof decoded and compared with the
// answer's amount and the beneficiary address (letter case aside).
LedgerEntry MakeLedgerEntry(int64_t time, const common::ClaimResponse& response, std::string_view beneficiary);

struct LedgerRow : LedgerEntry {
  int64_t rowid = 0;
};

struct LedgerSummary {
  BigSum amount;
  int64_t claims = 0;
  int64_t unchecked = 0;
};

// The claims of one quarter hour that starts at `start` (Unix seconds).
struct LedgerBucket {
  int64_t start = 0;
  std::string amount;
  int64_t claims = 0;
};

// One attempt of the claim loop, as the attempts table keeps it.
struct LedgerAttempt {
  int64_t time = 0;
  bool ok = false;
  std::string error;  // the failure's text; "" for a success
};

// Which way a page of claims runs from its cursor, a rowid.
enum class ClaimOrder {
  kNewestFirst,  // rowid < cursor, the cursor 0 standing for past the newest
  kOldestFirst,  // rowid > cursor
};

class Ledger {
 public:
  explicit Ledger(std::string path);
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;
  ~Ledger();

  // --- the writer (the claim loop's thread)

  // Opens (or creates) the file. A corrupt file is moved aside to
  // "<path>.corrupt-<unix time>" and a new one started; `moved_to` then names it.
  // A corrupt file whose log cannot go with it stays, and the error says why.
  base::Error Open(int64_t now, std::string* moved_to = nullptr);
  // Stores the attempt and, when given, the claim, in one transaction. A
  // proof already in the ledger is not added again; `added` tells which.
  // Opens the file first when it is not open; a corrupt file found on the way
  // is moved aside as by Open.
  base::Error Record(const LedgerAttempt& attempt, const LedgerEntry* entry, bool* added = nullptr,
                     std::string* moved_to = nullptr);

  // The summary as the writer's connection reads it, or by Summary when
  // that is not open; spares the writer's thread a second connection.
  base::Result<LedgerSummary> WriterSummary();

  // --- the readers (any thread; one query at a time, each short)
  //
  // None waits for a lock: while another process holds the file locked,
  // they fail at once with an error whose Code() is EBUSY.

  // A missing file reads as an empty ledger.
  base::Result<LedgerSummary> Summary();
  // Hands each bucket with from <= start < to to `each`, oldest first,
  // without gathering them: a year holds 35,040 quarter hours.
  base::Error EachBucket(int64_t from, int64_t to, const std::function<void(const LedgerBucket&)>& each);
  // Up to `limit` claims from `cursor` on, in `order`.
  // Each text is read up to its budget and no further: a longer one (files
  // of earlier releases hold proofs of megabytes) is left empty, and the
  // row's reason begins with "proof too large: N bytes" (or the field's
  // name); a reason over its budget is cut, ending in "...".
  base::Result<std::vector<LedgerRow>> Claims(ClaimOrder order, int64_t cursor, int limit);
  // The attempts kept, oldest first; an error text over its budget is cut.
  base::Result<std::vector<LedgerAttempt>> Attempts();

  const std::string& path() const { return path_; }

 private:
  struct Writer;
  sqlite::Failure OpenWriter();
  // The summary table's one row (amount, claims, unchecked), as both
  // connections read it.
  static LedgerSummary SummaryOf(const sqlite::Statement& row);
  sqlite::Failure RecordOnce(const LedgerAttempt& attempt, const LedgerEntry* entry, bool* added);
  // Moves the file that turned out `corrupt` aside, to "<path>.corrupt-<now>",
  // and its log with it; gives the new name. The error is `corrupt` when the
  // file could not be moved, and tells why when its log could not follow
  // (the file is then back where it was).
  base::Result<std::string> MoveAside(int64_t now, const base::Error& corrupt);
  // Runs `query` on the reader connection, (re)opening it as needed.
  template <typename F>
  auto Read(F&& query) -> decltype(query(std::declval<sqlite::Connection&>()));

  std::string path_;
  std::mutex writer_mu_;
  std::unique_ptr<Writer> writer_;
  std::mutex reader_mu_;
  sqlite::Connection reader_;
  uint64_t reader_generation_ = 0;
  // Bumped when the file is moved aside, so the reader lets go of the old one.
  std::atomic<uint64_t> generation_{0};
};

// The claim loop's use of the ledger: records each attempt, and logs the
// first failed store and the first good one after failures. Each call
// returns the store's error, empty when it worked.
class LedgerRecorder {
 public:
  explicit LedgerRecorder(Ledger& ledger) : ledger_(ledger) {}
  [[nodiscard]] base::Error Open(int64_t now);
  [[nodiscard]] base::Error Record(int64_t now, const base::Result<common::ClaimResponse>& result,
                                   std::string_view beneficiary);

 private:
  base::Error Outcome(base::Error err, const std::string& moved_to);
  Ledger& ledger_;
  bool failing_ = false;
};

}  // namespace node
