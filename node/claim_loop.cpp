#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>
#include <thread>

#include "lib/log/log.h"
#include "node/cache.h"
#include "node/node.h"
#include "node/web.h"

namespace node {
namespace {

constexpr int kAttemptsPerCycle = 3;

// Sleeps n whole seconds; 0 or less returns at once. Even 2^31-1 seconds
// (about 68 years) cannot overflow, and a signal does not shorten a pause.
void PauseSeconds(int64_t seconds) {
  if (seconds <= 0) return;
  // time_t is 32 bits on some devices: sleep in slices that fit.
  constexpr int64_t kSlice = 1 << 30;
  int64_t whole = seconds;
  while (whole > kSlice) {
    timespec slice{static_cast<time_t>(kSlice), 0};
    while (nanosleep(&slice, &slice) != 0 && errno == EINTR) {
    }
    whole -= kSlice;
  }
  timespec left{static_cast<time_t>(whole), 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

base::Error Node::Start() {
  // The web server's outcome never reaches the loop: it runs, or it quietly
  // doesn't, and claiming goes on either way.
  std::thread([address = config_->WebHTTPAddr] { (void)StartWebServer(address); }).detach();

  for (;;) {
    bool claimed = false;
    for (int attempt = 1; attempt <= kAttemptsPerCycle; ++attempt) {
      auto response = Claim(config_->RPCAddr, config_->BeneficiaryAddress);
      // The validator's texts are escaped: one line each, no terminal controls.
      if (!response) {
        logging::Print(logging::Escape(response.Err().Text()));
        continue;
      }
      const common::ClaimResponse& r = *response;
      logging::Print("Claim success!");
      logging::Print("Amount: " + logging::Escape(r.Amount));
      logging::Print("Proof: " + logging::Escape(r.Data));
      logging::Printf("Next claim in %ds\n", r.NextClaimSeconds);
      if (!r.Amount.empty()) SetClaimResponse(r);
      PauseSeconds(r.NextClaimSeconds);
      claimed = true;
      break;
    }
    if (!claimed) PauseSeconds(config_->ClaimInterval);
  }
}

}  // namespace node
