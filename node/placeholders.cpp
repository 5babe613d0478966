// Placeholders so that the tree links while the node's parts are being
// written. Each is replaced by its real file; delete the function here then.
#include "node/cache.h"
#include "node/web.h"

namespace node {

common::ClaimResponse cachedClaimResponse;
std::shared_mutex cacheLock;
void SetClaimResponse(const common::ClaimResponse&) {}
base::Error LoadClaimResponse() { return {}; }
common::ClaimResponse CopyClaimResponse() { return {}; }
base::Error StartWebServer(std::string) { return {}; }

}  // namespace node
