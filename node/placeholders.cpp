// Placeholders so that the tree links while the node's parts are being
// written. Each is replaced by its real file; delete the function here then.
#include "node/web.h"

namespace node {}  // namespace node
