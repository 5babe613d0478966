// Absolute http and https URLs as the client needs them: where to connect,
// what to put in the request line and the Host header, and how a redirect's
// Location is resolved against the URL it came from.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace http {

struct Url {
  std::string scheme;    // lower case
  std::string userinfo;  // still escaped, without "@"
  std::string host;      // without brackets; lower case is not forced
  std::string port;      // as written, or the scheme's default
  bool port_given = false;
  std::string path;      // escaped; "" when the URL has none
  std::string query;     // after "?", without it
  bool has_query = false;

  // "host:port" for dialing, with brackets around an IPv6 address.
  std::string HostPort() const;
  // The Host header: the host and the port as the URL wrote them.
  std::string HostHeader() const;
  // The request target in origin form: "/path?query" ("/" for an empty path),
  // with every byte that may not stand in a target percent-encoded ("%20"
  // for a blank); escapes already in the URL stay as they are.
  std::string RequestTarget() const;
  // The URL again, without its user information and fragment, its path and
  // query encoded as in RequestTarget.
  std::string String() const;
};

// Parses an absolute URL. Errors read like "missing ']' in host" or
// "invalid port \":x\" after host"; a URL without a scheme parses with an
// empty scheme, and one without a host with an empty host (the caller says
// what that means).
base::Result<Url> ParseUrl(std::string_view text);

// Resolves a reference (a Location header) against `base`: absolute,
// scheme-relative ("//host/p"), absolute path, relative path or query only.
// The fragment is dropped.
base::Result<std::string> ResolveReference(const Url& base, std::string_view ref);

// A URL's text without "user:password@", for messages.
std::string RedactUserinfo(std::string_view url);
// A URL's text with its password, if any, replaced by "***"; the user name
// stays.
std::string MaskPassword(std::string_view url);

}  // namespace http
