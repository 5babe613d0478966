/*
 * Splits URL text into its parts, writes them back for dialing, the Host header and the request
 * line, and resolves redirect references. ParseUrl cuts from the outside in: fragment, scheme,
 * query, then authority and path. Parts are stored as written, apart from the lowered scheme, and
 * escaping happens only when a request target or URL text is built. ResolveReference returns text,
 * not a Url, so its result has to be parsed again before use. The two functions that hide
 * credentials search the raw text, so they also work on a URL that does not parse.
 */
#include "lib/http/client/client_url.h"

#include <vector>

#include "lib/base/strings.h"
#include "lib/codec/percent.h"

namespace http {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The scheme is letters, digits, "+", "-" and "." after a first letter, ended
// by ":"; without one the whole text is a reference.
std::string_view SplitScheme(std::string_view& rest) {
  // On success `rest` moves past the colon; otherwise it is left untouched. "/a:b" stops at its
  // first byte and has no scheme, while "localhost:80/x" yields the scheme "localhost".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c) || (i > 0 && (IsDigit(c) || c == '+' || c == '-' || c == '.'))) continue;
    if (c == ':' && i > 0) {
      std::string_view scheme = rest.substr(0, i);
      rest.remove_prefix(i + 1);
      return scheme;
    }
    break;
  }
  return {};
}

std::string DefaultPort(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  // An unknown scheme has no default, so the port stays empty.
  return "";
}

// RFC 3986 section 5.2.4: "." and ".." segments removed.
std::string RemoveDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> segs = base::Split(rooted ? path.substr(1) : path, '/');
  // Set when the last segment is "." or "..", which names a directory and so must leave a final
  // slash: "/a/b/../c/." becomes "/a/c/".
  bool trailing = false;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    std::string_view s = segs[i];
    bool last = i + 1 == segs.size();
    if (s == ".") {
      trailing = last;
    } else if (s == "..") {
      // A ".." with nothing left to remove is dropped, so "/../a" becomes "/a" and cannot climb
      // above the root.
      if (!out.empty()) out.pop_back();
      trailing = last;
    } else {
      out.push_back(s);
      trailing = false;
    }
  }
  std::string r = rooted ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) r += '/';
    r += out[i];
  }
  if (trailing && !r.empty() && r.back() != '/') r += '/';
  return r;
}

// Whether `c` may stand as it is in a request target's path (or, with
// `query`, its query): the unreserved characters, the sub-delimiters, ":"
// and "@", "/", and "?" in a query.
bool TargetByte(char c, bool query) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
    case ':': case '@': case '/':
      return true;
    case '?':
      return query;
    default:
      return false;
  }
}

// A path or query as it may go on the request line: a byte that may not
// stand there (a blank, a quote, a byte past ASCII, a "%" that begins no
// escape) is percent-encoded, so a redirect's Location of "/x HTTP/1.1 y"
// stays one target; escapes already there are kept.
std::string EscapeTarget(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Only the "%" of an escape needs this test; its two hex digits pass as ordinary target bytes
    // on the next turns. "a%20b c" becomes "a%20b%20c".
    if (codec::IsPercentEscape(s, i) || TargetByte(c, query)) {
      out += c;
      continue;
    }
    out += '%';
    // The cast matters where char is signed: the bytes C3 A9 must give "%C3%A9", not digits of a
    // negative number.
    base::AppendHex(out, static_cast<unsigned char>(c), 2, /*upper=*/true);
  }
  return out;
}

}  // namespace

std::string Url::HostPort() const {
  // ParseUrl strips the brackets, so a colon inside the host is the sign to put them back: "::1"
  // with port "443" gives "[::1]:443".
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + port;
}

std::string Url::HostHeader() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return port_given ? h + ":" + port : h;
}

std::string Url::RequestTarget() const {
  std::string t = path.empty() ? "/" : EscapeTarget(path, false);
  // has_query, not an empty query, decides, so "/a?" keeps its question mark.
  if (has_query) t += "?" + EscapeTarget(query, true);
  return t;
}

std::string Url::String() const {
  // An empty path stays empty here, whereas RequestTarget turns it into "/".
  std::string s = scheme + "://" + HostHeader() + EscapeTarget(path, false);
  if (has_query) s += "?" + EscapeTarget(query, true);
  return s;
}

base::Result<Url> ParseUrl(std::string_view text) {
  for (char c : text) {
    // Runs before anything is cut off, so a control character in the fragment is refused too, and
    // no field of the Url can hold a CR or LF.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return base::Error("net/url: invalid control character in URL");
  }
  if (auto hash = text.find('#'); hash != std::string_view::npos) text = text.substr(0, hash);
  if (!text.empty() && text.front() == ':') return base::Error("missing protocol scheme");
  Url u;
  std::string_view rest = text;
  u.scheme = base::ToLowerASCII(SplitScheme(rest));
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    u.has_query = true;
    rest = rest.substr(0, q);
  }
  if (base::StartsWith(rest, "//")) {
    rest.remove_prefix(2);
    std::size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    u.path = end == std::string_view::npos ? "" : std::string(rest.substr(end));
    // The last "@" ends the user information, so "u@x@h" has the host "h".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      authority.remove_prefix(at + 1);
    }
    std::string_view port;
    bool has_port = false;
    if (!authority.empty() && authority.front() == '[') {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return base::Error("missing ']' in host");
      // For "[::1]:8080" the closing bracket is at 4, so three characters from 1 on give "::1".
      u.host = std::string(authority.substr(1, close - 1));
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return base::Error("invalid port \"" + std::string(after) + "\" after host");
        port = after.substr(1);
        has_port = true;
      }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      // Splitting at the last colon is why an IPv6 address has to come in brackets.
      u.host = std::string(authority.substr(0, colon));
      port = authority.substr(colon + 1);
      has_port = true;
    } else {
      u.host = std::string(authority);
    }
    if (has_port) {
      for (char c : port) {
        if (!IsDigit(c)) return base::Error("invalid port \":" + std::string(port) + "\" after host");
      }
    }
    u.port_given = has_port && !port.empty();
    u.port = u.port_given ? std::string(port) : DefaultPort(u.scheme);
  } else {
    // Without "//" there is no authority, so all that is left is path and the host stays empty.
    u.path = std::string(rest);
    u.port = DefaultPort(u.scheme);
  }
  return u;
}

base::Result<std::string> ResolveReference(const Url& base, std::string_view ref) {
  if (auto hash = ref.find('#'); hash != std::string_view::npos) ref = ref.substr(0, hash);
  // SplitScheme moves its argument forward, so it gets a copy and `ref` stays whole for the return
  // below.
  std::string_view probe = ref;
  if (!SplitScheme(probe).empty()) {
    // Parsed only to catch errors; an absolute reference is returned as written, less its
    // fragment.
    auto abs = ParseUrl(ref);
    if (!abs) return abs.Err();
    return std::string(ref);
  }
  // References within the same origin keep the base's user information; absolute and
  // scheme-relative ones do not get it.
  const std::string origin = base.scheme + "://" + (base.userinfo.empty() ? "" : base.userinfo + "@") + base.HostHeader();
  // Must come before the test for a leading "/", which this form would also pass.
  if (base::StartsWith(ref, "//")) return base.scheme + ":" + std::string(ref);
  std::string_view path = ref, query;
  bool has_query = false;
  if (auto q = ref.find('?'); q != std::string_view::npos) {
    path = ref.substr(0, q);
    query = ref.substr(q + 1);
    has_query = true;
  }
  std::string target;
  if (path.empty()) {
    // With no path the base's path stays. Against "/a?y", the reference "?x=1" gives "/a?x=1" and
    // an empty one gives "/a?y".
    target = base.path.empty() ? "/" : base.path;
    // Appended piece by piece: g++ 12 at -O3 misreads `"?" + std::string`
    // as an overlapping copy (-Wrestrict).
    if (has_query) {
      target.append("?").append(query);
    } else if (base.has_query) {
      target.append("?").append(base.query);
    }
    return origin + target;
  }
  if (path.front() == '/') {
    target = RemoveDotSegments(path);
  } else {
    // Keeps the base path through its last slash: "../c" against "/a/b" becomes "/a/../c" and then
    // "/c".
    std::string dir = base.path.empty() ? "/" : base.path.substr(0, base.path.rfind('/') + 1);
    target = RemoveDotSegments(dir + std::string(path));
  }
  // Added after the dot segments are gone, so dots in the query are not touched.
  if (has_query) target.append("?").append(query);
  return origin + target;
}

namespace {

// Where a URL's authority starts, and where its "user:password@" ends (at
// the "@"); npos for the latter when it has none.
struct UserinfoSpan {
  std::size_t start;
  std::size_t at;
};

UserinfoSpan FindUserinfo(std::string_view url) {
  std::size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  const std::size_t at = authority.rfind('@');
  // npos is passed on as it is; adding `start` to it would wrap round to a small index.
  return {start, at == std::string_view::npos ? at : start + at};
}

}  // namespace

std::string RedactUserinfo(std::string_view url) {
  const UserinfoSpan u = FindUserinfo(url);
  if (u.at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, u.start)) + std::string(url.substr(u.at + 1));
}

std::string MaskPassword(std::string_view url) {
  const UserinfoSpan u = FindUserinfo(url);
  if (u.at == std::string_view::npos) return std::string(url);
  const std::size_t colon = url.substr(0, u.at).find(':', u.start);
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "***" + std::string(url.substr(u.at));
}

}  // namespace http
