// The route table: handler chains by method and exact path, and one chain per
// method for any path (the static mount).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/http/server/context.h"

namespace http {

class Router {
 public:
  void Add(const std::string& method, const std::string& path, HandlersChain chain);
  void AddAnyPath(const std::string& method, HandlersChain chain);

  struct Lookup {
    enum Kind { kMatch, kRedirect, kNotFound } kind = kNotFound;
    const HandlersChain* chain = nullptr;  // kMatch
    std::string location;                  // kRedirect: the path to send the client to
  };
  // An exact route first, then the any-path route of the method; failing
  // both, a redirect when the path minus one trailing slash is a route of
  // the method.
  Lookup Find(std::string_view method, const std::string& path) const;

 private:
  struct MethodRoutes {
    std::unordered_map<std::string, HandlersChain> exact;
    HandlersChain any_path;
    bool has_any_path = false;
  };
  std::map<std::string, MethodRoutes, std::less<>> methods_;
};

}  // namespace http
