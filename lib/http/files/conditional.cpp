#include "lib/http/files/conditional.h"

#include "lib/base/strings.h"

namespace http {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// One entity tag at the start of `s` ("x" or W/"x"); empty when malformed.
// `rest` gets what follows it.
std::string_view ScanETag(std::string_view s, std::string_view& rest) {
  s = Trim(s);
  std::size_t start = base::StartsWith(s, "W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      rest = s.substr(i + 1);
      return s.substr(0, i + 1);
    }
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

// Whether a list of entity tags holds "*". Files have no tag, so no listed
// tag ever matches; a malformed list ends the scan without a match.
bool ListHasStar(std::string_view list) {
  for (;;) {
    list = Trim(list);
    if (list.empty()) return false;
    if (list[0] == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list[0] == '*') return true;
    std::string_view rest;
    if (ScanETag(list, rest).empty()) return false;
    list = rest;
  }
}

// The first value of each header the preconditions read, found in one walk
// over the request's headers instead of one search per name: most requests
// carry none of them.
struct ConditionHeaders {
  std::string_view if_match, if_unmodified_since, if_none_match, if_modified_since, range, if_range;

  explicit ConditionHeaders(const Request& req) {
    namespace bhttp = beast::http;
    for (const auto& f : req.headers) {
      std::string_view* slot = nullptr;
      switch (f.name()) {
        case bhttp::field::if_match: slot = &if_match; break;
        case bhttp::field::if_unmodified_since: slot = &if_unmodified_since; break;
        case bhttp::field::if_none_match: slot = &if_none_match; break;
        case bhttp::field::if_modified_since: slot = &if_modified_since; break;
        case bhttp::field::range: slot = &range; break;
        case bhttp::field::if_range: slot = &if_range; break;
        default: continue;
      }
      if (slot->data() == nullptr) *slot = std::string_view(f.value().data(), f.value().size());
    }
  }
};

enum class Cond { kNone, kTrue, kFalse };

// The resource counts as unmodified since the date when its time, cut to
// whole seconds, is not after it.
Cond ModifiedAfter(std::string_view header, int64_t mtime) {
  if (header.empty() || mtime == 0) return Cond::kNone;
  auto t = ParseHTTPDate(header);
  if (!t) return Cond::kNone;
  return mtime <= *t ? Cond::kFalse : Cond::kTrue;
}

}  // namespace

namespace {

bool NotModified(const Request& req, std::string_view if_modified_since, int64_t mtime) {
  if (req.method != "GET" && req.method != "HEAD") return false;
  return ModifiedAfter(if_modified_since, mtime) == Cond::kFalse;
}

}  // namespace

bool NotModifiedSince(const Request& req, int64_t mtime) {
  return NotModified(req, req.Header("If-Modified-Since"), mtime);
}

Preconditions EvaluatePreconditions(const Request& req, int64_t mtime) {
  const ConditionHeaders h(req);
  Preconditions out;
  Cond match = Cond::kNone;
  if (!h.if_match.empty()) match = ListHasStar(h.if_match) ? Cond::kTrue : Cond::kFalse;
  if (match == Cond::kNone) {
    // If-Unmodified-Since fails when the file changed after the date.
    Cond after = ModifiedAfter(h.if_unmodified_since, mtime);
    if (after == Cond::kTrue) match = Cond::kFalse;
  }
  if (match == Cond::kFalse) {
    out.status = 412;
    return out;
  }
  const bool get_or_head = req.method == "GET" || req.method == "HEAD";
  if (!h.if_none_match.empty()) {
    if (ListHasStar(h.if_none_match)) {
      out.status = get_or_head ? 304 : 412;
      return out;
    }
    // Any other list passes, and If-Modified-Since is not looked at.
  } else if (NotModified(req, h.if_modified_since, mtime)) {
    out.status = 304;
    return out;
  }
  if (h.range.empty()) return out;
  out.use_range = true;
  const std::string_view ir = h.if_range;
  if (!get_or_head || ir.empty()) return out;
  std::string_view rest;
  if (!ScanETag(ir, rest).empty()) {
    out.use_range = false;  // no tag of ours can match
    return out;
  }
  auto t = ParseHTTPDate(ir);
  out.use_range = mtime != 0 && t && *t == mtime;
  return out;
}

}  // namespace http
