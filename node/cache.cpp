#include "node/cache.h"

#include <cstdint>
#include <mutex>
#include <utility>

#include "common/util.h"
#include "lib/log/log.h"
#include "node/budgets.h"

namespace node {

common::ClaimResponse cachedClaimResponse;
std::shared_mutex cacheLock;

namespace {
// Counts the stores, so that a load can tell whether one came while it read
// the file. Guarded by cacheLock.
uint64_t stores = 0;
}  // namespace

void SetClaimResponse(const common::ClaimResponse& response) {
  // Measured before the lock is taken: a record of megabytes takes a while
  // to measure, and the status call must not wait for that.
  const std::size_t size = common::IndentedJSONSize(response);
  std::unique_lock lock(cacheLock);
  ++stores;
  cachedClaimResponse = response;
  // The slot is updated even when the file is not: the status page shows the
  // newest claim, and the next store tries the file again. A record too
  // large for the file is such a failure too: the load at the next start
  // takes no more than kMaxCacheFile, and a file it cannot take would keep
  // the web server from starting, so the last file that fits stays.
  if (auto err = size > kMaxCacheFile ? common::RecordTooLarge(kCacheFile, size, kMaxCacheFile)
                                       : common::WriteJSON(kCacheFile, response, kMaxCacheFile)) {
    logging::Print(err.Text());
    cacheStoreFailures.fetch_add(1, std::memory_order_relaxed);
  }
}

base::Error LoadClaimResponse() {
  // The file is read and decoded without the lock, so that a slow, huge or
  // hostile file never holds up a store. It decodes over a copy of the slot,
  // which goes back only if no store came meanwhile; if one did, the load
  // counts as done before that store, whose record stays.
  common::ClaimResponse record;
  uint64_t seen;
  {
    std::shared_lock lock(cacheLock);
    record = cachedClaimResponse;
    seen = stores;
  }
  if (!common::Exists(kCacheFile)) return {};
  base::Error err = common::ReadJSON(kCacheFile, record, kMaxCacheFile);
  std::unique_lock lock(cacheLock);
  if (stores == seen) cachedClaimResponse = std::move(record);
  return err;
}

common::ClaimResponse CopyClaimResponse() {
  std::shared_lock lock(cacheLock);
  return cachedClaimResponse;
}

std::atomic<uint32_t> cacheStoreFailures{0};

}  // namespace node
