/*
 * Keeps handler chains per method and exact path and answers lookups with pointers into its own
 * tables, so a found chain is usable only while the router lives and that route is not registered
 * again.
 */
#include "lib/http/server/router.h"

namespace http {

void Router::Add(const std::string& method, const std::string& path, HandlersChain chain) {
  methods_[method].exact[path] = std::move(chain);
}

void Router::AddAnyPath(const std::string& method, HandlersChain chain) {
  MethodRoutes& routes = methods_[method];
  routes.any_path = std::move(chain);
  routes.has_any_path = true;
}

Router::Lookup Router::Find(std::string_view method, const std::string& path) const {
  Lookup result;
  auto m = methods_.find(method);
  if (m == methods_.end()) return result;
  const MethodRoutes& routes = m->second;
  if (auto it = routes.exact.find(path); it != routes.exact.end()) {
    result.kind = Lookup::kMatch;
    result.chain = &it->second;
    return result;
  }
  // This comes before the slash check, so a method with an any-path chain never redirects.
  if (routes.has_any_path) {
    result.kind = Lookup::kMatch;
    result.chain = &routes.any_path;
    return result;
  }
  // A client that added a slash to a known path is sent to the path itself.
  if (method != "CONNECT" && path != "/" && path.size() > 1 && path.back() == '/') {
    // For "/a/" this looks for "/a"; "/a//" gives "/a/", not "/a".
    std::string shorter = path.substr(0, path.size() - 1);
    if (routes.exact.count(shorter) != 0) {
      result.kind = Lookup::kRedirect;
      result.location = std::move(shorter);
    }
  }
  return result;
}

}  // namespace http
