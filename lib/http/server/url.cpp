/*
 * Cuts a request target into raw path and raw query at its separators, and leaves percent-decoding
 * to a separate call.
 */
#include "lib/http/server/url.h"

#include "lib/codec/percent.h"

namespace http {

Target SplitTarget(std::string_view target) {
  Target t;
  std::string_view rest = target;
  if (!rest.empty() && rest.front() != '/') {
    // Absolute form: drop "scheme://authority" and keep what follows.
    auto scheme = rest.find("://");
    if (scheme == std::string_view::npos) {
      t.raw_path = std::string(rest);
      return t;
    }
    rest.remove_prefix(scheme + 3);
    // The query may follow the authority directly: after the scheme, "host?b" gives an empty path
    // and the query "b", while "host" alone leaves both empty.
    auto slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  auto q = rest.find('?');
  if (q != std::string_view::npos) {
    t.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  t.raw_path = std::string(rest);
  return t;
}

base::Result<std::string> UnescapePath(std::string_view raw) { return codec::PercentDecode(raw); }

}  // namespace http
