#include "node/http_post.h"

#include <arpa/inet.h>

#include <charconv>

#include <cstdlib>
#include <optional>

#include "lib/base/loopback.h"
#include "lib/base/strings.h"
#include "lib/codec/gunzip_stream.h"
#include "lib/http/client/client.h"
#include "lib/http/client/client_url.h"

namespace node {
namespace {

constexpr int kMaxRequests = 10;  // a redirect chain stops after this many requests

const char* EnvAny(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (v != nullptr && *v != '\0') return v;
  v = std::getenv(lower);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

struct UrlParts {
  std::string scheme, host, port;
};

UrlParts SplitUrl(const std::string& url) {
  UrlParts p;
  if (auto u = http::ParseUrl(url)) {
    p.scheme = u->scheme;
    p.host = u->host;
    p.port = u->port;
  }
  return p;
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where one request of a redirect chain stands.
struct Exchange {
  std::string body;
  bool too_large = false;
  int status = 0;
  bool redirect = false;  // a redirect status with somewhere to go
  std::string location;
  bool gzip = false;  // the answer says "Content-Encoding: gzip"
  std::optional<codec::GunzipStream> gunzip;
  std::size_t discarded = 0;  // bytes of a redirect's body
};

// A redirect's body is read only when it is small, so the connection can
// carry the next request; a larger one costs a new connection instead.
constexpr std::size_t kRedirectBodySlurp = 2 << 10;

// A gzip answer is decoded here, strictly: a stream without its trailer
// (CRC-32 and length) is not complete.
base::Error OnBody(Exchange& ex, std::string_view data) {
  if (ex.redirect) {
    ex.discarded += data.size();
    return ex.discarded > kRedirectBodySlurp ? base::Error("redirect body left unread") : base::Error();
  }
  if (ex.gzip) {
    if (!ex.gunzip) ex.gunzip.emplace(kMaxAnswerBody);
    base::Error err = ex.gunzip->Feed(data, ex.body);
    if (err && ex.gunzip->TooLarge()) ex.too_large = true;
    return err;
  }
  if (ex.body.size() + data.size() > kMaxAnswerBody) {
    ex.too_large = true;
    return base::Error("too large");
  }
  ex.body.append(data);
  return {};
}

base::Error OnHead(Exchange& ex, const http::AnswerHead& head) {
  ex.status = head.status;
  ex.location = std::string(head.Get("Location"));
  ex.redirect = IsRedirect(head.status) && !ex.location.empty();
  // The first Content-Encoding header decides, as in the standard client.
  ex.gzip = base::EqualFoldASCII(base::TrimSpace(head.Get("Content-Encoding")), "gzip");
  // A body of known length is read into a buffer of that size, within the
  // budget: grown by doubling, a buffer of megabytes would stand twice in
  // memory for a moment.
  std::size_t length = 0;
  const std::string_view declared = base::TrimSpace(head.Get("Content-Length"));
  const auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
  if (!ex.redirect && !ex.gzip && ec == std::errc() && end == declared.data() + declared.size() &&
      length <= kMaxAnswerBody) {
    ex.body.reserve(length);
  }
  return {};
}

std::string PostError(const std::string& url, const std::string& cause) {
  return "Post \"" + http::MaskPassword(url) + "\": " + cause;
}

// NO_PROXY: "*" for every host; otherwise a comma-separated list of names
// (matching the name and its subdomains; a leading "." or "*." matches
// subdomains only), IP addresses and CIDR ranges, each with an optional port.
bool BypassesProxy(const UrlParts& p, std::string_view no_proxy) {
  const std::string host = base::ToLowerASCII(p.host);
  for (std::string_view item : base::Split(no_proxy, ',')) {
    std::string entry = base::ToLowerASCII(base::TrimSpace(item));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (auto slash = entry.find('/'); slash != std::string::npos) {
      in_addr net{}, ip{};
      int bits = std::atoi(entry.c_str() + slash + 1);
      if (inet_pton(AF_INET, entry.substr(0, slash).c_str(), &net) == 1 && inet_pton(AF_INET, host.c_str(), &ip) == 1 &&
          bits >= 0 && bits <= 32) {
        uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
        if ((ntohl(net.s_addr) & mask) == (ntohl(ip.s_addr) & mask)) return true;
      }
      continue;
    }
    std::string port;
    if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
      port = entry.substr(colon + 1);
      entry.resize(colon);
    }
    if (!port.empty() && port != p.port) continue;
    if (base::StartsWith(entry, "*.")) entry.erase(0, 1);
    // ":8000" names no host: it matches none.
    if (entry.empty()) continue;
    if (entry.front() == '.') {
      if (base::EndsWith(host, entry)) return true;
    } else if (host == entry || base::EndsWith(host, "." + entry)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string WithoutUserInfo(std::string_view url) { return http::RedactUserinfo(url); }

std::string ProxyFor(const std::string& url) {
  UrlParts p = SplitUrl(url);
  // Traffic to this machine itself is never sent through a proxy.
  if (p.host.empty() || base::IsLoopbackAddress(p.host, true)) return "";
  const char* proxy = p.scheme == "https" ? EnvAny("HTTPS_PROXY", "https_proxy") : EnvAny("HTTP_PROXY", "http_proxy");
  if (proxy == nullptr) return "";
  if (const char* no_proxy = EnvAny("NO_PROXY", "no_proxy"); no_proxy != nullptr && BypassesProxy(p, no_proxy)) return "";
  std::string value = proxy;
  if (value.find("://") == std::string::npos) value = "http://" + value;
  return value;
}

PostOutcome httpPost(http::Client& client, const std::string& url, std::string_view body,
                     std::chrono::nanoseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  // A failure of the POST itself, not an answer the validator gave: the
  // health record shows no round trip for it.
  const auto failed = [](std::string text) { return PostOutcome{base::Error(std::move(text)), false}; };
  if (auto parsed = http::ParseUrl(url); !parsed) {
    return failed("parse " + http::QuoteBytes(url) + ": " + parsed.Err().Text());
  }

  std::string current = url;
  bool post = true;
  for (int requests = 1;; ++requests) {
    Exchange ex;
    http::ClientRequest req;
    req.method = post ? "POST" : "GET";
    req.url = current;
    if (post) req.body = body;
    req.headers = {{"Accept-Encoding", "gzip"}};
    req.proxy = ProxyFor(current);
    http::ClientResult r = client.Do(req, deadline,
                                     {[&ex](const http::AnswerHead& h) { return OnHead(ex, h); },
                                      [&ex](std::string_view data) { return OnBody(ex, data); }});

    if (ex.too_large) {
      return failed(PostError(current, "answer body larger than " + std::to_string(kMaxAnswerBody) + " bytes"));
    }
    if (r.timed_out) {
      if (r.head_done) {
        return failed("context deadline exceeded (Client.Timeout or context cancellation while reading body)");
      }
      return failed(PostError(current, "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"));
    }
    // A redirect's body is of no interest, broken or not.
    if (r.error && !(r.head_done && ex.redirect)) {
      // The body's own error, alone.
      if (r.callback_failed || r.head_done) return {std::move(r.error), true};
      return failed(PostError(current, r.error.Text()));
    }
    // The status is not looked at otherwise: 4xx and 5xx bodies are decoded too.
    if (!ex.redirect) {
      if (ex.gunzip) {
        if (base::Error err = ex.gunzip->Finish()) return {std::move(err), true};
      }
      return {std::move(ex.body), true};
    }

    auto here = http::ParseUrl(current);
    auto next = http::ResolveReference(*here, ex.location);
    if (!next) {
      return failed(PostError(current, "failed to parse Location header " + http::QuoteBytes(ex.location) + ": " +
                                           next.Err().Text()));
    }
    if (requests >= kMaxRequests) return failed(PostError(*next, "stopped after 10 redirects"));
    // 301, 302 and 303 continue as a GET without body; 307 and 308 repeat the request.
    if (ex.status == 301 || ex.status == 302 || ex.status == 303) post = false;
    current = *next;
  }
}

}  // namespace node
