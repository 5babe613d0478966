// How much of what the validator sends the node keeps, shows or writes.
//
// The wire already stops an answer at 8 MiB, but a text that passes it goes
// on into the ledger, the cache file, the health call, the service status and
// the exported rows. Each of those places keeps at most the figure below. A
// real claim is far inside every one: its proof is a mint call of about 300
// characters, its amount at most 78 decimal digits, and an error needs a few
// hundred bytes to be useful.
#pragma once

#include <cstddef>

namespace node {

// A proof the ledger keeps as text; a longer one is kept as its digest, with
// a reason, and counts as unchecked.
inline constexpr std::size_t kMaxStoredProof = 4096;
// An amount the ledger keeps as text: 2^256-1 has 78 digits.
inline constexpr std::size_t kMaxStoredAmount = 80;
// An error text kept in the ledger's attempts, the health record and the
// service status.
inline constexpr std::size_t kMaxErrorText = 512;
// The cache file, as written and as read back: a record whose JSON form is
// longer is not written, so the node never leaves a file it cannot load.
inline constexpr std::size_t kMaxCacheFile = 1 << 20;

}  // namespace node
