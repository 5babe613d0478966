#include "node/ledger/ledger_routes.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <functional>
#include <limits>
#include <vector>

#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "node/ledger/earnings.h"
#include "node/health.h"
#include "node/ledger/ledger.h"
#include "node/web.h"

namespace node {

namespace {

// The handlers drop the errors of their answers' writes: the writer keeps
// them, and the layers before us (metrics, recovery, access log) see them.

// The bodies are a few dozen bytes; anything much larger is a mistake.
constexpr std::size_t kMaxBody = 4096;
// The list and the export read this many rows at a time and send what they
// hold once it reaches kFlushBytes. The ledger reads each row's texts within
// their budgets (about 5 KiB in all; six times that as JSON escapes), so
// neither ever holds more than a few hundred KiB, whatever the ledger holds.
constexpr int kRowsPerRead = 25;
constexpr std::size_t kFlushBytes = 64 * 1024;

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

// A ledger that cannot be read now (another process holds its lock) is
// 503, at once: the web server has one thread and waits for no lock.
http::Task LedgerError(http::Context& ctx, const base::Error& err) {
  if (err.Code() == EBUSY) {
    (void)co_await ctx.JSON(503, ErrorBody("ledger busy: " + err.Text()));
  } else {
    (void)co_await ctx.JSON(500, ErrorBody(err.Text()));
  }
}

// A read that finds the file locked gets more tries over a quarter of a
// second, each after a pause in which the server's other connections run:
// the node's own writer holds the file that long while it creates or
// upgrades it at start. A lock held elsewhere for longer is 503.
constexpr int kBusyTries = 10;
constexpr auto kBusyPause = std::chrono::milliseconds(25);

template <typename T>
http::Task ReadWhenFree(const std::function<base::Result<T>()>& read, std::optional<base::Result<T>>& out) {
  for (int tries = 1;; ++tries) {
    out = read();
    if (out->Ok() || out->Err().Code() != EBUSY || tries == kBusyTries) co_return;
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, kBusyPause);
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
}

// Lets the server's other connections go first between two reads of a long
// answer: a client that takes every byte at once never makes the writes wait.
http::Task LetOthersRun() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

// Sets the calls' own headers and, for a POST, refuses a body that is not
// declared JSON with 415: a page on another site can send a text/plain POST
// without asking first, but not an application/json one. Gives false when
// it answered.
http::Task StartCall(http::Context& ctx, bool& go_on) {
  SetCallHeaders(ctx);
  go_on = ctx.Req().method != "POST" || IsJSONContentType(ctx.Req().Header("Content-Type"));
  if (!go_on) (void)co_await ctx.JSON(415, ErrorBody("content type must be application/json"));
}

// Reads the body; a body that is too big or cannot be read answers 400 and
// gives nothing.
http::Task ReadRequestBody(http::Context& ctx, std::optional<std::string>& out) {
  bool go_on = false;
  co_await StartCall(ctx, go_on);
  if (!go_on) co_return;
  auto body = co_await ctx.ReadBody(kMaxBody);
  if (!body) {
    (void)co_await ctx.JSON(400, ErrorBody("body: " + body.Err().Text()));
    co_return;
  }
  out = std::move(*body);
}

http::Task healthHandler(http::Context& ctx, const Health& health) {
  bool go_on = false;
  co_await StartCall(ctx, go_on);
  if (!go_on) co_return;
  const HealthSnapshot s = health.Snapshot();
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

http::Task earningsHandler(http::Context& ctx, Ledger& ledger) {
  std::optional<std::string> body;
  co_await ReadRequestBody(ctx, body);
  if (!body) co_return;
  auto req = ParseEarningsRequest(*body);
  if (!req) {
    (void)co_await ctx.JSON(400, ErrorBody(req.Err().Text()));
    co_return;
  }
  std::optional<base::Result<Earnings>> e;
  co_await ReadWhenFree<Earnings>([&] { return ComputeEarnings(ledger, Now(), req->days); }, e);
  if (!*e) {
    co_await LedgerError(ctx, e->Err());
    co_return;
  }
  const Earnings& earned = **e;
  json::Writer w;
  w.BeginObject();
  w.Key("days");
  w.BeginArray();
  for (const EarningsDay& d : earned.days) {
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
  w.String(earned.today.str());
  w.Key("last7Days");
  w.String(earned.last7Days.str());
  w.Key("thisMonth");
  w.String(earned.thisMonth.str());
  w.Key("allTime");
  w.String(earned.allTime.str());
  w.Key("claims");
  w.Int(earned.claims);
  w.Key("unchecked");
  w.Int(earned.unchecked);
  w.EndObject();
  (void)co_await ctx.JSON(200, w.Text());
}

void AppendClaimJSON(std::string& out, const LedgerRow& r) {
  json::Writer w;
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
  out += w.Text();
}

// Sends ledger rows as they are read, kRowsPerRead at a time: `read` gives
// the rows after a cursor (the last row's rowid), `begin` sets the answer's
// head once the first read succeeded and starts its body, and `row` appends
// one row, or gives false once the answer wants no more. The body goes out
// whenever kFlushBytes are held; what is left stays in `out`, for the caller
// to end the answer with. `go_on` is false when no more may be written: an
// error answer went out, or the body broke off.
struct RowStream {
  std::function<base::Result<std::vector<LedgerRow>>(int64_t cursor, int n)> read;
  std::function<void(http::ResponseWriter&, std::string&)> begin;
  std::function<bool(std::string&, const LedgerRow&)> row;
};

http::Task StreamRows(http::Context& ctx, const RowStream& s, int64_t cursor, std::string& out, bool& go_on) {
  go_on = false;
  http::ResponseWriter& w = ctx.Writer();
  for (bool first = true;; first = false) {
    std::optional<base::Result<std::vector<LedgerRow>>> read;
    co_await ReadWhenFree<std::vector<LedgerRow>>([&] { return s.read(cursor, kRowsPerRead); }, read);
    auto& rows = *read;
    if (!rows) {
      if (first) {
        co_await LedgerError(ctx, rows.Err());
      } else {
        // The status went out with the first rows; a cut-short body is all
        // that can tell the client, and the access log shows why.
        ctx.Errors().push_back(rows.Err().Text());
      }
      co_return;
    }
    if (first) s.begin(w, out);
    for (const LedgerRow& r : *rows) {
      if (!s.row(out, r)) {
        go_on = true;
        co_return;
      }
      cursor = r.rowid;
      if (out.size() >= kFlushBytes) {
        if (co_await w.Write(out)) co_return;  // the client went away; the error is on the writer
        out.clear();
      }
    }
    if (rows->size() < static_cast<std::size_t>(kRowsPerRead)) break;
    co_await LetOthersRun();
  }
  go_on = true;
}

http::Task claimsHandler(http::Context& ctx, Ledger& ledger) {
  std::optional<std::string> body;
  co_await ReadRequestBody(ctx, body);
  if (!body) co_return;
  auto req = ParseClaimsRequest(*body);
  if (!req) {
    (void)co_await ctx.JSON(400, ErrorBody(req.Err().Text()));
    co_return;
  }
  // A row beyond the limit tells that older rows remain.
  int left = req->limit;
  int64_t last = 0;
  bool more = false;
  const RowStream stream{
      [&ledger](int64_t before, int n) { return ledger.Newest(before, n); },
      [](http::ResponseWriter& w, std::string& out) {
        w.Header().set("Content-Type", "application/json; charset=utf-8");
        w.WriteHeader(200);
        out = "{\"claims\":[";
      },
      [&](std::string& out, const LedgerRow& r) {
        if (left == 0) {
          more = true;
          return false;
        }
        if (left != req->limit) out += ',';
        AppendClaimJSON(out, r);
        last = r.rowid;
        --left;
        return true;
      },
  };
  std::string out;
  bool go_on = false;
  co_await StreamRows(ctx, stream, req->before, out, go_on);
  if (!go_on) co_return;
  out += "],\"nextBefore\":";
  out += std::to_string(more ? last : 0);
  out += '}';
  (void)co_await ctx.Writer().Write(out);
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

// GET and HEAD: HEAD answers the same head, its body counted and dropped.
http::Task claimsCSVHandler(http::Context& ctx, Ledger& ledger) {
  SetCallHeaders(ctx);
  // Each read takes the reader's lock and lets it go: the lock is never
  // held while the client takes the bytes.
  const RowStream stream{
      [&ledger](int64_t after, int n) { return ledger.Oldest(after, n); },
      [](http::ResponseWriter& w, std::string& out) {
        w.Header().set("Content-Type", "text/csv; charset=utf-8");
        w.Header().set("Content-Disposition", "attachment; filename=\"claims.csv\"");
        w.WriteHeader(200);
        out = "time,id,amount,recipient,proof_amount,checked,reason,proof\r\n";
      },
      [](std::string& out, const LedgerRow& r) {
        AppendCSVRow(out, r);
        return true;
      },
  };
  std::string out;
  bool go_on = false;
  co_await StreamRows(ctx, stream, 0, out, go_on);
  if (go_on) (void)co_await ctx.Writer().Write(out);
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
  // A spreadsheet reads a cell that begins so as a formula: the reason and
  // the proof are the validator's text, and "=HYPERLINK(...)" must stay text.
  const bool formula = !field.empty() && std::string_view("=+-@\t\r").find(field.front()) != std::string_view::npos;
  if (!formula && field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += field;
    return;
  }
  const bool quote = field.find_first_of(",\"\r\n") != std::string_view::npos;
  if (quote) out += '"';
  if (formula) out += '\'';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  if (quote) out += '"';
}

bool IsJSONContentType(std::string_view value) {
  const std::string_view type = base::TrimSpace(value.substr(0, value.find(';')));
  return base::EqualFoldASCII(type, "application/json");
}

void RegisterLedgerRoutes(http::Engine& engine, Ledger& ledger, const Health& health) {
  engine.Handle("POST", "/api/node/health", [&health](http::Context& ctx) { return healthHandler(ctx, health); });
  engine.Handle("POST", "/api/node/earnings", [&ledger](http::Context& ctx) { return earningsHandler(ctx, ledger); });
  engine.Handle("POST", "/api/node/claims", [&ledger](http::Context& ctx) { return claimsHandler(ctx, ledger); });
  auto csv = [&ledger](http::Context& ctx) { return claimsCSVHandler(ctx, ledger); };
  engine.Handle("GET", "/api/node/claims.csv", csv);
  engine.Handle("HEAD", "/api/node/claims.csv", csv);
}

}  // namespace node
