// The claim response cache: the latest stored claim, in memory and in
// claimResponse-cache.json in the working directory.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>

#include "common/records.h"
#include "lib/base/error.h"

namespace node {

inline constexpr const char* kCacheFile = "claimResponse-cache.json";

// The slot always holds a record (the empty one at start) and is guarded,
// together with the cache file, by cacheLock.
extern common::ClaimResponse cachedClaimResponse;
extern std::shared_mutex cacheLock;

// Writes of the cache file that failed since the start (for the metrics).
extern std::atomic<uint32_t> cacheStoreFailures;

// Copies the response into the slot and rewrites the cache file; a failed
// write is logged, never returned.
void SetClaimResponse(const common::ClaimResponse& response);

// Reads the cache file into the slot when it exists. The file is read
// without holding cacheLock (only setting the slot takes it), so no file can
// keep a store waiting.
base::Error LoadClaimResponse();

// A copy of the slot, taken under the read side of the lock.
common::ClaimResponse CopyClaimResponse();

}  // namespace node
