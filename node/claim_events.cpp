/*
 * Maps each loop state to a string literal, so the returned view never dangles; a value outside
 * the enum reads "starting".
 */
#include "node/claim_events.h"

namespace node {

std::string_view StateText(LoopState state) {
  switch (state) {
    case LoopState::kStarting:
      return "starting";
    case LoopState::kClaiming:
      return "claiming";
    case LoopState::kWaiting:
      return "waiting";
    case LoopState::kRetrying:
      return "retrying";
    case LoopState::kBackingOff:
      return "backing-off";
  }
  return "starting";
}

}  // namespace node
