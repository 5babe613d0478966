#include "node/http_post.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "lib/base/strings.h"
#include "lib/codec/gunzip_stream.h"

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
  CURLU* u = curl_url();
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) p.scheme = base::ToLowerASCII(part), curl_free(part);
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) p.host = part, curl_free(part);
    if (curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) p.port = part, curl_free(part);
  }
  curl_url_cleanup(u);
  if (p.host.size() > 2 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
  return p;
}

bool IsLoopback(const std::string& host) {
  if (base::EqualFoldASCII(host, "localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Exchange {
  std::string body;
  bool headers_done = false;  // the final answer's headers have arrived
  bool too_large = false;
  int status = 0;  // of the answer whose headers are being read
  bool encoding_seen = false;
  bool gzip = false;  // the answer says "Content-Encoding: gzip"
  std::optional<codec::GunzipStream> gunzip;
  base::Error decode_error;
};

// A gzip answer is decoded here rather than by libcurl, which takes a stream
// without its trailer (CRC-32 and length) as complete.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  if (ex->decode_error) return n;  // the rest of a redirect's body, unread
  if (ex->gzip) {
    if (!ex->gunzip) ex->gunzip.emplace(kMaxAnswerBody);
    if (auto err = ex->gunzip->Feed(std::string_view(data, n), ex->body)) {
      if (ex->gunzip->TooLarge()) {
        ex->too_large = true;
        return 0;
      }
      ex->decode_error = err;
      // A redirect's body is of no interest, broken or not.
      return IsRedirect(ex->status) ? n : 0;
    }
    return n;
  }
  if (ex->body.size() + n > kMaxAnswerBody) {
    ex->too_large = true;
    return 0;  // aborts the transfer
  }
  ex->body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (base::StartsWith(line, "HTTP/")) {
    auto sp = line.find(' ');
    ex->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    ex->headers_done = false;
    ex->encoding_seen = ex->gzip = false;
  } else if (line == "\r\n" || line == "\n") {
    if (ex->status >= 200) ex->headers_done = true;  // 1xx interim answers do not count
  } else if (auto colon = line.find(':'); colon != std::string_view::npos && !ex->encoding_seen &&
                                          base::EqualFoldASCII(line.substr(0, colon), "Content-Encoding")) {
    // The first Content-Encoding header decides, as in the standard client.
    ex->encoding_seen = true;
    ex->gzip = base::EqualFoldASCII(base::TrimSpace(line.substr(colon + 1)), "gzip");
  }
  return n;
}

// The network layer's cause in the words a Go-built peer tool would print,
// where that is cheap; libcurl's own description otherwise.
std::string Cause(CURLcode rc, CURL* h, const UrlParts& target, const std::string& proxy) {
  long os_errno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
  std::string addr = target.host.find(':') != std::string::npos ? "[" + target.host + "]:" + target.port
                                                                 : target.host + ":" + target.port;
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
      if (os_errno != 0 && proxy.empty()) {
        return "dial tcp " + addr + ": connect: " + base::ToLowerASCII(std::strerror(static_cast<int>(os_errno)));
      }
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
      return "dial tcp: lookup " + target.host + ": no such host";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "proxyconnect tcp: dial tcp: lookup " + WithoutUserInfo(proxy) + ": no such host";
    case CURLE_GOT_NOTHING:
      return "EOF";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      if (os_errno != 0) return "read tcp " + addr + ": " + base::ToLowerASCII(std::strerror(static_cast<int>(os_errno)));
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "unsupported protocol scheme \"" + target.scheme + "\"";
    default:
      break;
  }
  std::string text = base::ToLowerASCII(curl_easy_strerror(rc));
  if (os_errno != 0) text += ": " + base::ToLowerASCII(std::strerror(static_cast<int>(os_errno)));
  return text;
}

// A body that broke off after the headers arrived: the reading error alone.
std::string BodyCause(CURLcode rc, CURL* h, const UrlParts& target) {
  switch (rc) {
    case CURLE_PARTIAL_FILE:
      return "unexpected EOF";
    default:
      return Cause(rc, h, target, "");
  }
}

std::string PostError(const std::string& url, const std::string& cause) { return "Post \"" + url + "\": " + cause; }

// One handle for the process: its connection cache keeps validator
// connections alive from claim to claim.
std::mutex handle_mutex;
CURL* SharedHandle() {
  static CURL* handle = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return curl_easy_init();
  }();
  return handle;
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
    if (entry.front() == '.') {
      if (base::EndsWith(host, entry)) return true;
    } else if (host == entry || base::EndsWith(host, "." + entry)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string WithoutUserInfo(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::string_view authority = url.substr(start, url.find_first_of("/?#", start) - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

std::string ProxyFor(const std::string& url) {
  UrlParts p = SplitUrl(url);
  // Traffic to this machine itself is never sent through a proxy.
  if (p.host.empty() || IsLoopback(p.host)) return "";
  const char* proxy = p.scheme == "https" ? EnvAny("HTTPS_PROXY", "https_proxy") : EnvAny("HTTP_PROXY", "http_proxy");
  if (proxy == nullptr) return "";
  if (const char* no_proxy = EnvAny("NO_PROXY", "no_proxy"); no_proxy != nullptr && BypassesProxy(p, no_proxy)) return "";
  std::string value = proxy;
  if (value.find("://") == std::string::npos) value = "http://" + value;
  return value;
}

base::Result<std::string> httpPost(const std::string& url, std::string_view body, std::chrono::nanoseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  std::lock_guard<std::mutex> lock(handle_mutex);
  CURL* h = SharedHandle();
  if (h == nullptr) return base::Error(PostError(url, "http client unavailable"));

  static const std::string user_agent = std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;

  std::string current = url;
  bool post = true;
  for (int requests = 1;; ++requests) {
    Exchange ex;
    UrlParts target = SplitUrl(current);
    std::string proxy = ProxyFor(current);

    curl_easy_reset(h);
    curl_slist* headers = nullptr;
    // The node sets no header of its own: drop curl's defaults.
    headers = curl_slist_append(headers, "Content-Type:");
    headers = curl_slist_append(headers, "Accept:");
    headers = curl_slist_append(headers, "Expect:");
    headers = curl_slist_append(headers, "Accept-Encoding: gzip");
    curl_easy_setopt(h, CURLOPT_URL, current.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // "" means direct
    // A proxy tunnel's own answer is not the validator's headers.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");  // NO_PROXY is applied by ProxyFor
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 100L);
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, 90L);
    if (post) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);

    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    CURLcode rc = CURLE_OPERATION_TIMEDOUT;
    if (left > 0) {
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
      rc = curl_easy_perform(h);
    }
    curl_slist_free_all(headers);

    if (ex.too_large) {
      return base::Error(PostError(current, "answer body larger than " + std::to_string(kMaxAnswerBody) + " bytes"));
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      if (ex.headers_done) {
        return base::Error("context deadline exceeded (Client.Timeout or context cancellation while reading body)");
      }
      return base::Error(PostError(current, "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"));
    }
    if (rc == CURLE_OK && ex.gunzip && !ex.decode_error) ex.decode_error = ex.gunzip->Finish();
    if (rc == CURLE_WRITE_ERROR && ex.decode_error) return ex.decode_error;
    if (rc != CURLE_OK) {
      if (ex.headers_done) return base::Error(BodyCause(rc, h, target));
      return base::Error(PostError(current, Cause(rc, h, target, proxy)));
    }

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    bool redirect = IsRedirect(status);
    // The status is not looked at otherwise: 4xx and 5xx bodies are decoded too.
    if (!redirect || location == nullptr) {
      if (ex.decode_error) return ex.decode_error;
      return std::move(ex.body);
    }

    std::string next = location;
    if (requests >= kMaxRequests) return base::Error(PostError(next, "stopped after 10 redirects"));
    // 301, 302 and 303 continue as a GET without body; 307 and 308 repeat the request.
    if (status == 301 || status == 302 || status == 303) post = false;
    current = next;
  }
}

}  // namespace node
