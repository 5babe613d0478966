#include "node/ledger/ledger_routes.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/json.h"
#include "node/health.h"
#include "node/ledger/claims_csv.h"
#include "node/ledger/earnings.h"
#include "node/ledger/ledger.h"
#include "node/ledger/ledger_requests.h"
#include "node/web.h"

namespace node {

namespace {

template <typename T>
using Awaitable = boost::asio::awaitable<T>;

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
    co_await ctx.JSON(503, ErrorBody("ledger busy: " + err.Text()));
  } else {
    co_await ctx.JSON(500, ErrorBody(err.Text()));
  }
}

// A read that finds the file locked gets more tries over a quarter of a
// second, each after a pause in which the server's other connections run:
// the node's own writer holds the file that long while it creates or
// upgrades it at start. A lock held elsewhere for longer is 503.
constexpr int kBusyTries = 10;
constexpr auto kBusyPause = std::chrono::milliseconds(25);

template <typename T>
Awaitable<base::Result<T>> ReadWhenFree(const std::function<base::Result<T>()>& read) {
  for (int tries = 1;; ++tries) {
    base::Result<T> out = read();
    if (out.Ok() || out.Err().Code() != EBUSY || tries == kBusyTries) co_return out;
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, kBusyPause);
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
}

// What ReadWhenFree gives, or nothing once a failure was answered (503 or 500).
template <typename T>
Awaitable<std::optional<T>> ReadLedger(http::Context& ctx, const std::function<base::Result<T>()>& read) {
  base::Result<T> r = co_await ReadWhenFree<T>(read);
  if (!r) {
    co_await LedgerError(ctx, r.Err());
    co_return std::nullopt;
  }
  co_return std::move(*r);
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
Awaitable<bool> StartCall(http::Context& ctx) {
  SetCallHeaders(ctx);
  if (ctx.Req().method != "POST" || IsJSONContentType(ctx.Req().Header("Content-Type"))) co_return true;
  co_await ctx.JSON(415, ErrorBody("content type must be application/json"));
  co_return false;
}

// The start of a call that takes a body: StartCall, then the body read
// (400 when it is too big or cannot be read) and parsed by `parse` (400
// naming the field). Gives the request, or nothing once it answered.
template <typename Request>
Awaitable<std::optional<Request>> ReadRequest(http::Context& ctx, base::Result<Request> (*parse)(std::string_view)) {
  if (!co_await StartCall(ctx)) co_return std::nullopt;
  auto body = co_await ctx.ReadBody(kMaxBody);
  if (!body) {
    co_await ctx.JSON(400, ErrorBody("body: " + body.Err().Text()));
    co_return std::nullopt;
  }
  base::Result<Request> req = parse(*body);
  if (!req) {
    co_await ctx.JSON(400, ErrorBody(req.Err().Text()));
    co_return std::nullopt;
  }
  co_return std::move(*req);
}

std::string HealthJSON(const HealthSnapshot& s) {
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
  return w.Take();
}

// The health call reads no body: whatever comes with it is left unread.
http::Task healthHandler(http::Context& ctx, const Health& health) {
  if (!co_await StartCall(ctx)) co_return;
  // Built before the co_await rather than as its temporaries: g++ 12
  // mangled this coroutine's frame with the snapshot's temporaries inside
  // it (the program died of SIGILL on the call's first request).
  const std::string body = HealthJSON(health.Snapshot());
  co_await ctx.JSON(200, body);
}

std::string EarningsJSON(const Earnings& earned) {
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
  return w.Take();
}

http::Task earningsHandler(http::Context& ctx, Ledger& ledger) {
  const std::optional<EarningsRequest> req = co_await ReadRequest(ctx, ParseEarningsRequest);
  if (!req) co_return;
  const std::optional<Earnings> earned =
      co_await ReadLedger<Earnings>(ctx, [&] { return ComputeEarnings(ledger, Now(), req->days); });
  if (!earned) co_return;
  const std::string body = EarningsJSON(*earned);
  co_await ctx.JSON(200, body);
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

// Sends ledger rows as they are read, kRowsPerRead at a time: `order` gives
// the rows after a cursor (the last row's rowid), `begin` sets the answer's
// head once the first read succeeded and starts its body, and `row` appends
// one row, or gives false once the answer wants no more. The body goes out
// whenever kFlushBytes are held; what is left stays in `out`, for the caller
// to end the answer with. Gives false when no more may be written: an error
// answer went out, or the body broke off.
struct RowStream {
  ClaimOrder order;
  std::function<void(http::ResponseWriter&, std::string&)> begin;
  std::function<bool(std::string&, const LedgerRow&)> row;
};

Awaitable<bool> StreamRows(http::Context& ctx, Ledger& ledger, const RowStream& s, int64_t cursor, std::string& out) {
  http::ResponseWriter& w = ctx.Writer();
  for (bool first = true;; first = false) {
    base::Result<std::vector<LedgerRow>> rows = co_await ReadWhenFree<std::vector<LedgerRow>>(
        [&] { return ledger.Claims(s.order, cursor, kRowsPerRead); });
    if (!rows) {
      if (first) {
        co_await LedgerError(ctx, rows.Err());
      } else {
        // The status went out with the first rows; a cut-short body is all
        // that can tell the client, and the access log shows why.
        ctx.Errors().push_back(rows.Err().Text());
      }
      co_return false;
    }
    if (first) s.begin(w, out);
    for (const LedgerRow& r : *rows) {
      if (!s.row(out, r)) co_return true;
      cursor = r.rowid;
      if (out.size() >= kFlushBytes) {
        if (co_await w.Write(out)) co_return false;  // the client went away; the error is on the writer
        out.clear();
      }
    }
    if (rows->size() < static_cast<std::size_t>(kRowsPerRead)) co_return true;
    co_await LetOthersRun();
  }
}

http::Task claimsHandler(http::Context& ctx, Ledger& ledger) {
  const std::optional<ClaimsRequest> req = co_await ReadRequest(ctx, ParseClaimsRequest);
  if (!req) co_return;
  // A row beyond the limit tells that older rows remain.
  int left = req->limit;
  int64_t last = 0;
  bool more = false;
  const RowStream stream{
      ClaimOrder::kNewestFirst,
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
  if (!co_await StreamRows(ctx, ledger, stream, req->before, out)) co_return;
  out += "],\"nextBefore\":";
  out += std::to_string(more ? last : 0);
  out += '}';
  co_await ctx.Writer().Write(out);
}

// GET and HEAD: HEAD answers the same head, its body counted and dropped.
http::Task claimsCSVHandler(http::Context& ctx, Ledger& ledger) {
  SetCallHeaders(ctx);
  // Each read takes the reader's lock and lets it go: the lock is never
  // held while the client takes the bytes.
  const RowStream stream{
      ClaimOrder::kOldestFirst,
      [](http::ResponseWriter& w, std::string& out) {
        w.Header().set("Content-Type", "text/csv; charset=utf-8");
        w.Header().set("Content-Disposition", "attachment; filename=\"claims.csv\"");
        w.WriteHeader(200);
        out = kClaimsCSVHeader;
      },
      [](std::string& out, const LedgerRow& r) {
        AppendCSVRow(out, r);
        return true;
      },
  };
  std::string out;
  if (co_await StreamRows(ctx, ledger, stream, 0, out)) co_await ctx.Writer().Write(out);
}

}  // namespace

void RegisterLedgerRoutes(http::Engine& engine, Ledger& ledger, const Health& health) {
  engine.Handle("POST", "/api/node/health", [&health](http::Context& ctx) { return healthHandler(ctx, health); });
  engine.Handle("POST", "/api/node/earnings", [&ledger](http::Context& ctx) { return earningsHandler(ctx, ledger); });
  engine.Handle("POST", "/api/node/claims", [&ledger](http::Context& ctx) { return claimsHandler(ctx, ledger); });
  auto csv = [&ledger](http::Context& ctx) { return claimsCSVHandler(ctx, ledger); };
  engine.Handle("GET", "/api/node/claims.csv", csv);
  engine.Handle("HEAD", "/api/node/claims.csv", csv);
}

}  // namespace node
