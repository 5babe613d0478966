#include "node/node.h"

#include <unistd.h>

#include <ctime>
#include <thread>

#include "common/util.h"
#include "lib/log/log.h"
#include "node/cache.h"
#include "node/claim_loop.h"
#include "node/claim_observer.h"
#include "node/services.h"
#include "node/web.h"

namespace node {
namespace {

int64_t UnixNow() { return static_cast<int64_t>(std::time(nullptr)); }

// The loop's actions on the world: the validator through the node's client,
// real pauses, the clock and the cache slot.
class NodeActions final : public ClaimActions {
 public:
  NodeActions(Node& node, http::Client& client) : node_(node), client_(client) {}

  ClaimOutcome Claim() override {
    return node_.Claim(client_, node_.config().RPCAddr, node_.config().BeneficiaryAddress);
  }
  void Pause(int64_t seconds) override { PauseSeconds(seconds); }
  int64_t ClaimInterval() override { return static_cast<int64_t>(node_.config().ClaimInterval); }
  void Store(const common::ClaimResponse& r) override { SetClaimResponse(r); }
  int64_t Now() override { return UnixNow(); }

 private:
  Node& node_;
  http::Client& client_;
};

}  // namespace

base::Result<Node> NewNode(Config& config) {
  // A refused configuration is left exactly as it was given.
  if (base::Error err = config.Verify()) return err;
  if (config.RPCAddr.empty()) config.RPCAddr = DefaultRPCAddr();
  if (config.ClaimInterval == 0) config.ClaimInterval = DefaultClaimInterval;
  return Node(config);
}

base::Error Node::Start() {
  // Never destroyed: the claim thread, the watchdog's thread and the web
  // server use them until the process ends.
  Services* services = new Services();
  // Before the web server can answer a health call.
  services->health.Started(UnixNow(), Version);

  // Claims run on a thread of their own and the web server on this one, so
  // the page answers without waiting for a new thread to be scheduled or
  // for the ledger's open (a few milliseconds; more after a crash, when its
  // log is replayed). The ledger's readers and the metrics' totals do not
  // depend on that open.
  std::thread([this, services] {
    logging::RunOrPanic([&] {
      // A store that a power cut ended leaves its temporary file behind;
      // stores happen on this thread alone, so none is under way.
      common::RemoveStaleTemps(kCacheFile);
      NodeObserver observer(*services, config_->BeneficiaryAddress);
      observer.Start(UnixNow());
      NodeActions actions(*this, services->client);
      RunClaimLoop(actions, observer);
    });
  }).detach();

  // The web server's outcome never reaches the loop: it runs, or it quietly
  // doesn't, and claiming goes on either way.
  (void)StartWebServer(config_->WebHTTPAddr, *services);
  services->watchdog.WebGone();
  for (;;) ::pause();
}

}  // namespace node
