#include "lib/http/server/url.h"

#include "lib/base/strings.h"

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

base::Result<std::string> UnescapePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    int hi = i + 2 < raw.size() ? base::HexDigitValue(raw[i + 1]) : -1;
    int lo = hi >= 0 ? base::HexDigitValue(raw[i + 2]) : -1;
    if (lo < 0) {
      std::string_view bad = raw.substr(i, 3);
      return base::Error("invalid URL escape \"" + std::string(bad) + "\"");
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace http
