#include "node/ledger_routes.h"

#include <charconv>
#include <ctime>
#include <functional>
#include <limits>
#include <vector>

#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "node/earnings.h"
#include "node/health.h"
#include "node/ledger.h"

namespace node {

namespace {

// The handlers drop the errors of their answers' writes: the writer keeps
// them, and the layers before us (metrics, recovery, access log) see them.

// The bodies are a few dozen bytes; anything much larger is a mistake.
constexpr std::size_t kMaxBody = 4096;
// CSV rows read and sent at a time: the export never holds the whole ledger.
constexpr int kCSVRowsPerChunk = 256;

// An integer literal from lo to hi; nothing else (no fraction, no exponent).
bool IntegerIn(const json::Value& v, int64_t lo, int64_t hi, int64_t& out) {
  if (v.kind != json::Kind::Number) return false;
  const std::string& t = v.text;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size()) return false;
  if (n < lo || n > hi) return false;
  out = n;
  return true;
}

// Parses the body as one JSON object and hands each member to `member`,
// which returns an error for a bad value. Unknown members are ignored.
base::Error ReadObject(std::string_view body,
                       const std::function<base::Error(const std::string&, const json::Value&)>& member) {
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

std::string ErrorBody(std::string_view text) {
  json::Writer w;
  w.BeginObject();
  w.Key("error");
  w.String(text);
  w.EndObject();
  return w.Take();
}

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// Reads the body; a body that is too big or cannot be read answers 400 and
// gives nothing.
http::Task ReadRequestBody(http::Context& ctx, std::optional<std::string>& out) {
  auto body = co_await ctx.ReadBody(kMaxBody);
  if (!body) {
    (void)co_await ctx.JSON(400, ErrorBody("body: " + body.Err().Text()));
    co_return;
  }
  out = std::move(*body);
}

http::Task healthHandler(http::Context& ctx) {
  const HealthSnapshot s = NodeHealth().Snapshot();
  json::Writer w;
  w.BeginObject();
  w.Key("state");
  w.String(s.state);
  w.Key("lastAttempt");
  w.Int(s.lastAttempt);
  w.Key("lastSuccess");
  w.Int(s.lastSuccess);
  w.Key("failuresInRow");
  w.Int(s.failuresInRow);
  w.Key("lastError");
  w.String(s.lastError);
  w.Key("errorSince");
  w.Int(s.errorSince);
  w.Key("nextAttempt");
  w.Int(s.nextAttempt);
  w.Key("roundTripMs");
  w.Int(s.roundTripMs);
  w.Key("version");
  w.String(s.version);
  w.Key("startTime");
  w.Int(s.startTime);
  w.Key("now");
  w.Int(Now());
  w.Key("ledgerError");
  w.String(s.ledgerError);
  w.EndObject();
  (void)co_await ctx.JSON(200, w.Text());
}

http::Task earningsHandler(http::Context& ctx) {
  std::optional<std::string> body;
  co_await ReadRequestBody(ctx, body);
  if (!body) co_return;
  auto req = ParseEarningsRequest(*body);
  if (!req) {
    (void)co_await ctx.JSON(400, ErrorBody(req.Err().Text()));
    co_return;
  }
  auto e = ComputeEarnings(ProcessLedger(), Now(), req->days);
  if (!e) {
    (void)co_await ctx.JSON(500, ErrorBody(e.Err().Text()));
    co_return;
  }
  json::Writer w;
  w.BeginObject();
  w.Key("days");
  w.BeginArray();
  for (const EarningsDay& d : e->days) {
    w.BeginObject();
    w.Key("date");
    w.String(d.date);
    w.Key("amount");
    w.String(d.amount.str());
    w.Key("claims");
    w.Int(d.claims);
    w.EndObject();
  }
  w.EndArray();
  w.Key("today");
  w.String(e->today.str());
  w.Key("last7Days");
  w.String(e->last7Days.str());
  w.Key("thisMonth");
  w.String(e->thisMonth.str());
  w.Key("allTime");
  w.String(e->allTime.str());
  w.Key("claims");
  w.Int(e->claims);
  w.Key("unchecked");
  w.Int(e->unchecked);
  w.EndObject();
  (void)co_await ctx.JSON(200, w.Text());
}

http::Task claimsHandler(http::Context& ctx) {
  std::optional<std::string> body;
  co_await ReadRequestBody(ctx, body);
  if (!body) co_return;
  auto req = ParseClaimsRequest(*body);
  if (!req) {
    (void)co_await ctx.JSON(400, ErrorBody(req.Err().Text()));
    co_return;
  }
  // One row more than asked tells whether older rows remain.
  auto rows = ProcessLedger().Newest(req->before, req->limit + 1);
  if (!rows) {
    (void)co_await ctx.JSON(500, ErrorBody(rows.Err().Text()));
    co_return;
  }
  int64_t next_before = 0;
  if (rows->size() > static_cast<std::size_t>(req->limit)) {
    rows->resize(static_cast<std::size_t>(req->limit));
    next_before = rows->back().rowid;
  }
  json::Writer w;
  w.BeginObject();
  w.Key("claims");
  w.BeginArray();
  for (const LedgerRow& r : *rows) {
    w.BeginObject();
    w.Key("rowid");
    w.Int(r.rowid);
    w.Key("time");
    w.Int(r.time);
    w.Key("id");
    w.Uint(r.id);
    w.Key("amount");
    w.String(r.amount);
    w.Key("recipient");
    w.String(r.recipient);
    w.Key("proofAmount");
    w.String(r.proofAmount);
    w.Key("checked");
    w.Bool(r.checked);
    w.Key("reason");
    w.String(r.reason);
    w.Key("proof");
    w.String(r.proof);
    w.EndObject();
  }
  w.EndArray();
  w.Key("nextBefore");
  w.Int(next_before);
  w.EndObject();
  (void)co_await ctx.JSON(200, w.Text());
}

std::string ISOTime(int64_t unix_time) {
  const time_t t = static_cast<time_t>(unix_time);
  std::tm u{};
  gmtime_r(&t, &u);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", u.tm_year + 1900, u.tm_mon + 1, u.tm_mday,
                u.tm_hour, u.tm_min, u.tm_sec);
  return buf;
}

void AppendCSVRow(std::string& out, const LedgerRow& r) {
  AppendCSVField(out, ISOTime(r.time));
  out += ',';
  out += std::to_string(r.id);
  for (std::string_view f : {std::string_view(r.amount), std::string_view(r.recipient), std::string_view(r.proofAmount),
                             std::string_view(r.checked ? "true" : "false"), std::string_view(r.reason),
                             std::string_view(r.proof)}) {
    out += ',';
    AppendCSVField(out, f);
  }
  out += "\r\n";
}

http::Task claimsCSVHandler(http::Context& ctx) {
  auto rows = ProcessLedger().Oldest(0, kCSVRowsPerChunk);
  if (!rows) {
    (void)co_await ctx.JSON(500, ErrorBody(rows.Err().Text()));
    co_return;
  }
  http::ResponseWriter& w = ctx.Writer();
  w.Header().set("Content-Type", "text/csv; charset=utf-8");
  w.Header().set("Content-Disposition", "attachment; filename=\"claims.csv\"");
  w.WriteHeader(200);
  std::string chunk = "time,id,amount,recipient,proof_amount,checked,reason,proof\r\n";
  // Each chunk is read with the reader's lock taken and released: the lock
  // is never held while the client takes the bytes.
  for (;;) {
    for (const LedgerRow& r : *rows) AppendCSVRow(chunk, r);
    if (co_await w.Write(chunk)) co_return;  // the client went away; the error is on the writer
    chunk.clear();
    if (rows->size() < static_cast<std::size_t>(kCSVRowsPerChunk)) co_return;
    const int64_t last = rows->back().rowid;
    rows = ProcessLedger().Oldest(last, kCSVRowsPerChunk);
    if (!rows) {
      // The status went out with the first chunk; a cut-short body is all
      // that can tell the client, and the access log shows why.
      ctx.Errors().push_back(rows.Err().Text());
      co_return;
    }
  }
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

void AppendCSVField(std::string& out, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void RegisterLedgerRoutes(http::Engine& engine) {
  engine.Handle("POST", "/api/node/health", healthHandler);
  engine.Handle("POST", "/api/node/earnings", earningsHandler);
  engine.Handle("POST", "/api/node/claims", claimsHandler);
  engine.Handle("GET", "/api/node/claims.csv", claimsCSVHandler);
}

}  // namespace node
