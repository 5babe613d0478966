// Placeholders so that the tree links while the layers are being written.
// Each is replaced by its real file; delete the matching function here then.
#include "lib/http/engine.h"
#include "lib/http/file_server.h"
#include "lib/http/gzip.h"

namespace http {

static Task PassThrough(Context& ctx) { co_await ctx.Next(); }

HandlerFunc Gzip(int) { return PassThrough; }
HandlerFunc FileServer(std::string) { return PassThrough; }

}  // namespace http
