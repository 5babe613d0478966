// Built only with TLS (RN_HTTP_TLS); the client leaves https out otherwise.
#if RN_HTTP_TLS
#include "lib/http/client/client_openssl.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <vector>

#include "lib/base/strings.h"

namespace http::tls {
namespace {

const char* const kBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Gentoo, Arch
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL 6
    "/etc/ssl/ca-bundle.pem",                             // OpenSUSE
    "/etc/pki/tls/cacert.pem",                            // OpenELEC
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7
    "/etc/ssl/cert.pem",                                  // Alpine
};
const char* const kDirs[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

bool IsFile(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool IsDir(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int RecordIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Keeps the first failure of the chain checks; OpenSSL then ends the handshake.
int OnVerify(int ok, X509_STORE_CTX* store) {
  if (ok) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* record = ssl ? static_cast<VerifyRecord*>(SSL_get_ex_data(ssl, RecordIndex())) : nullptr;
  if (record != nullptr && record->error == X509_V_OK) {
    record->error = X509_STORE_CTX_get_error(store);
    record->depth = X509_STORE_CTX_get_error_depth(store);
    // Kept only with a reference of ours, which the record frees; without
    // one the text names no certificate.
    if (X509* cert = X509_STORE_CTX_get_current_cert(store); cert != nullptr && X509_up_ref(cert) == 1) {
      record->cert = cert;
    }
  }
  return 0;
}

std::string NameText(const X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return "";
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string text(data, n > 0 ? static_cast<std::size_t>(n) : 0);
  BIO_free(bio);
  return text;
}

std::string TimeText(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "?";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string NowText() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

bool IsIP(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// The words of Go's HostnameError.
std::string HostnameText(X509* cert, const std::string& host) {
  std::vector<std::string> dns, ips;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  bool has_san = names != nullptr;
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type == GEN_DNS) {
      const ASN1_STRING* s = gn->d.dNSName;
      dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<std::size_t>(ASN1_STRING_length(s)));
    } else if (gn->type == GEN_IPADD) {
      const ASN1_STRING* s = gn->d.iPAddress;
      char buf[INET6_ADDRSTRLEN] = "";
      int len = ASN1_STRING_length(s);
      if (len == 4 || len == 16) inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(s), buf, sizeof buf);
      ips.emplace_back(buf);
    }
  }
  GENERAL_NAMES_free(names);
  if (!has_san) {
    int idx = X509_NAME_get_index_by_NID(X509_get_subject_name(cert), NID_commonName, -1);
    if (idx >= 0) {
      const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(X509_get_subject_name(cert), idx));
      std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)),
                       static_cast<std::size_t>(ASN1_STRING_length(cn)));
      if (base::EqualFoldASCII(text, host)) return "x509: certificate relies on legacy Common Name field, use SANs instead";
    }
  }
  std::string valid;
  if (IsIP(host)) {
    if (ips.empty()) return "x509: cannot validate certificate for " + host + " because it doesn't contain any IP SANs";
    for (const auto& ip : ips) valid += (valid.empty() ? "" : ", ") + ip;
  } else {
    for (const auto& d : dns) valid += (valid.empty() ? "" : ", ") + d;
  }
  if (valid.empty()) return "x509: certificate is not valid for any names, but wanted to match " + host;
  return "x509: certificate is valid for " + valid + ", not " + host;
}

std::string VerifyText(const VerifyRecord& r, const std::string& host) {
  X509* cert = r.cert;
  switch (r.error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "x509: certificate has expired or is not yet valid: current time " + NowText() + " is after " +
             TimeText(cert ? X509_get0_notAfter(cert) : nullptr);
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "x509: certificate has expired or is not yet valid: current time " + NowText() + " is before " +
             TimeText(cert ? X509_get0_notBefore(cert) : nullptr);
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      if (cert != nullptr) return HostnameText(cert, host);
      return "x509: certificate is not valid for " + host;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      // The server sent its chain up to a root that is not trusted here.
      return "x509: certificate signed by unknown authority";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      // The chain stops at a certificate whose issuer is neither sent nor
      // trusted: an authority unknown here, or a server that leaves out an
      // intermediate certificate. Naming the issuer tells the two apart.
    {
      // Built by appending: g++ 12 at -O3 misreads `"literal" + std::string&&`
      // as an overlapping copy (-Wrestrict).
      std::string text = "x509: certificate signed by unknown authority (incomplete chain or untrusted issuer: no certificate for ";
      if (cert) {
        text.append("\"").append(NameText(X509_get_issuer_name(cert))).append("\"");
      } else {
        text.append("its issuer");
      }
      return text.append(")");
    }
    default:
      return "x509: " + base::ToLowerASCII(X509_verify_cert_error_string(r.error));
  }
}

// Go's names of the TLS alerts a server may send.
std::string AlertText(int alert) {
  switch (alert) {
    case 10: return "unexpected message";
    case 20: return "bad record MAC";
    case 40: return "handshake failure";
    case 42: return "bad certificate";
    case 43: return "unsupported certificate";
    case 44: return "revoked certificate";
    case 45: return "expired certificate";
    case 46: return "unknown certificate";
    case 47: return "illegal parameter";
    case 48: return "unknown certificate authority";
    case 49: return "access denied";
    case 50: return "error decoding message";
    case 51: return "error decrypting message";
    case 70: return "protocol version not supported";
    case 71: return "insufficient security level";
    case 80: return "internal error";
    case 86: return "inappropriate fallback";
    case 90: return "user canceled";
    case 109: return "missing extension";
    case 110: return "unsupported extension";
    case 112: return "unrecognized name";
    case 116: return "certificate required";
    case 120: return "no application protocol";
    default: return base::ToLowerASCII(SSL_alert_desc_string_long(alert));
  }
}

}  // namespace

VerifyRecord::~VerifyRecord() {
  if (cert != nullptr) X509_free(cert);
}

base::Error Configure(SSL_CTX* ctx) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return base::Error("tls: cannot set the lowest version");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, OnVerify);
  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  if (SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn) != 0) return base::Error("tls: cannot set ALPN");
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN) != 1) return base::Error("tls: cannot set the chain checks");

  std::string file;
  if (const char* env = std::getenv("SSL_CERT_FILE"); env != nullptr && *env != '\0') {
    file = env;
  } else {
    for (const char* candidate : kBundles) {
      if (IsFile(candidate)) {
        file = candidate;
        break;
      }
    }
  }
  // A bundle that cannot be read leaves the other sources; a server then
  // fails with "unknown authority", which is the honest outcome.
  if (!file.empty()) X509_STORE_load_file(store, file.c_str());
  std::vector<std::string> dirs;
  if (const char* env = std::getenv("SSL_CERT_DIR"); env != nullptr && *env != '\0') {
    for (auto d : base::Split(env, ':')) {
      if (!d.empty()) dirs.emplace_back(d);
    }
  } else {
    dirs.assign(std::begin(kDirs), std::end(kDirs));
  }
  // Hashed directories are looked up when a chain needs them, not loaded;
  // one that cannot be used leaves the others, as above.
  for (const auto& d : dirs) {
    if (IsDir(d)) X509_STORE_load_path(store, d.c_str());
  }
  ERR_clear_error();
  return {};
}

base::Error Prepare(SSL* ssl, const std::string& host, VerifyRecord* record) {
  // Without the record a failed check would go unnamed.
  if (SSL_set_ex_data(ssl, RecordIndex(), record) != 1) return base::Error("tls: cannot record the certificate checks");
  // Like Go: names only from the subject alternative names, and no
  // certificate's common name stands in for them.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  if (IsIP(host)) {
    // No server name for an address (RFC 6066).
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) return base::Error("tls: bad address");
  } else {
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return base::Error("tls: cannot set the server name");
    if (SSL_set1_host(ssl, host.c_str()) != 1) return base::Error("tls: cannot set the host name to check");
  }
  return {};
}

std::string HandshakeError(unsigned long code, const VerifyRecord& record, const std::string& host) {
  if (record.error != X509_V_OK) return "tls: failed to verify certificate: " + VerifyText(record, host);
  if (code == 0) return "tls: handshake failure";
  int reason = ERR_GET_REASON(code);
  if (ERR_GET_LIB(code) == ERR_LIB_SSL) {
    if (reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) {
      return "remote error: tls: " + AlertText(reason - SSL_AD_REASON_OFFSET);
    }
    switch (reason) {
      case SSL_R_WRONG_VERSION_NUMBER:
      case SSL_R_PACKET_LENGTH_TOO_LONG:
      case SSL_R_UNKNOWN_PROTOCOL:
        return "tls: first record does not look like a TLS handshake";
      default:
        break;
    }
  }
  const char* text = ERR_reason_error_string(code);
  return std::string("tls: ") + (text != nullptr ? base::ToLowerASCII(text) : "handshake failure");
}

}  // namespace http::tls

#endif  // RN_HTTP_TLS
