// Placeholder until the claim loop lands.
#include <unistd.h>

#include "node/node.h"

namespace node {

base::Error Node::Start() {
  for (;;) pause();
}

}  // namespace node
