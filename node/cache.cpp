#include "node/cache.h"

#include <mutex>

#include "common/util.h"
#include "lib/log/log.h"

namespace node {

common::ClaimResponse cachedClaimResponse;
std::shared_mutex cacheLock;

void SetClaimResponse(const common::ClaimResponse& response) {
  std::unique_lock lock(cacheLock);
  cachedClaimResponse = response;
  // The slot is updated even when the file is not: the status page shows the
  // newest claim, and the next store tries the file again.
  if (auto err = common::WriteJSON(kCacheFile, response)) {
    logging::Print(err.Text());
    cacheStoreFailures.fetch_add(1, std::memory_order_relaxed);
  }
}

base::Error LoadClaimResponse() {
  std::unique_lock lock(cacheLock);
  if (!common::Exists(kCacheFile)) return {};
  return common::ReadJSON(kCacheFile, cachedClaimResponse);
}

common::ClaimResponse CopyClaimResponse() {
  std::shared_lock lock(cacheLock);
  return cachedClaimResponse;
}

std::atomic<uint32_t> cacheStoreFailures{0};

}  // namespace node
