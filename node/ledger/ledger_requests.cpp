/*
 * Turns the raw bodies of the ledger's POST calls into range-checked request structs. Each parser
 * starts from its struct's defaults and passes ReadObject a lambda that overwrites a field only
 * once IntegerIn has accepted the value. The first error ends the walk and is returned in place of
 * the half-filled struct.
 */
#include "node/ledger/ledger_requests.h"

#include <charconv>
#include <functional>
#include <limits>
#include <string>

#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "node/ledger/earnings.h"

namespace node {

namespace {

// An integer literal from lo to hi; nothing else (no fraction, no exponent).
bool IntegerIn(const json::Value& v, int64_t lo, int64_t hi, int64_t& out) {
  if (v.kind != json::Kind::Number) return false;
  const std::string& t = v.text;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // Digits too many for int64_t set ec; the end check catches what from_chars leaves unread: "1.5"
  // and "1e3" both parse as 1 and stop at the second character.
  if (ec != std::errc() || end != t.data() + t.size()) return false;
  if (n < lo || n > hi) return false;
  out = n;
  return true;
}

// Parses the body as one JSON object and hands each member to `member`,
// which returns an error for a bad value. Unknown members are ignored.
base::Error ReadObject(std::string_view body,
                       const std::function<base::Error(const std::string&, const json::Value&)>& member) {
  // A body of white space alone counts as empty and keeps the defaults, without reaching the JSON
  // parser.
  if (base::TrimSpace(body).empty()) return {};
  auto v = json::Parse(body);
  if (!v) return v.Err().Wrap("body");
  if (v->kind == json::Kind::Null) return {};
  if (v->kind != json::Kind::Object) return base::Error("body: must be a JSON object");
  for (const auto& [key, value] : v->members) {
    if (value.kind == json::Kind::Null) continue;  // null means the default
    if (base::Error err = member(key, value)) return err;
  }
  return {};
}

}  // namespace

base::Result<EarningsRequest> ParseEarningsRequest(std::string_view body) {
  EarningsRequest r;
  base::Error err = ReadObject(body, [&](const std::string& key, const json::Value& v) -> base::Error {
    if (key != "days") return {};
    int64_t n = 0;
    if (!IntegerIn(v, 1, kMaxEarningsDays, n)) {
      return base::Error("days: must be an integer from 1 to " + std::to_string(kMaxEarningsDays));
    }
    // The range check has already bounded n, so the narrowing to int loses nothing.
    r.days = static_cast<int>(n);
    return {};
  });
  if (err) return err;
  return r;
}

base::Result<ClaimsRequest> ParseClaimsRequest(std::string_view body) {
  ClaimsRequest r;
  base::Error err = ReadObject(body, [&](const std::string& key, const json::Value& v) -> base::Error {
    int64_t n = 0;
    if (key == "before") {
      // An explicit 0 is accepted and means the same as leaving the field out.
      if (!IntegerIn(v, 0, std::numeric_limits<int64_t>::max(), n)) {
        return base::Error("before: must be a row id, an integer from 0 up");
      }
      r.before = n;
    } else if (key == "limit") {
      if (!IntegerIn(v, 1, 500, n)) return base::Error("limit: must be an integer from 1 to 500");
      r.limit = static_cast<int>(n);
    }
    return {};
  });
  if (err) return err;
  return r;
}

bool IsJSONContentType(std::string_view value) {
  // Without a ';' find gives npos and substr keeps the whole value. "Application/JSON ;
  // charset=utf-8" is cut to "Application/JSON ", so the trim must follow the cut.
  const std::string_view type = base::TrimSpace(value.substr(0, value.find(';')));
  return base::EqualFoldASCII(type, "application/json");
}

}  // namespace node
