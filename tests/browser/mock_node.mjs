// A stand-in for the node while working on the page: serves web/dist and
// answers the node's JSON routes with made-up claims. Not used by the tests.
//
//   node tests/browser/mock_node.mjs [--port=8001] [--state=waiting|retrying|backing-off|starting]
//                                    [--claims=N] [--fail=health,earnings,claims,status]
//
// --fail makes the named routes answer 500, to see the page cope. Like the
// node, it sends no CORS headers on the added routes, and their POSTs must say
// Content-Type: application/json (anything else is refused with 415).
import http from "node:http";
import fs from "node:fs";
import path from "node:path";
import url from "node:url";

const args = Object.fromEntries(process.argv.slice(2).map((a) => {
  const m = /^--([^=]+)=(.*)$/.exec(a);
  if (!m) { console.error(`unknown argument ${a}`); process.exit(2); }
  return [m[1], m[2]];
}));
const port = Number(args.port || 8001);
const state = args.state || "waiting";
const failing = new Set((args.fail || "").split(",").filter(Boolean));
const dist = path.join(path.dirname(url.fileURLToPath(import.meta.url)), "..", "..", "web", "dist");
const started = Math.floor(Date.now() / 1000);
const now = () => Math.floor(Date.now() / 1000);

// Claims every six hours back from now, amounts varying, every 7th unchecked.
const claims = [];
for (let i = 0, n = Number(args.claims || 60); i < n; i++) {
  const amount = (BigInt(1 + (i % 5)) * 750000000000000000n + BigInt(i)).toString();
  const bad = i % 7 === 3;
  claims.push({
    rowid: i + 1, time: started - (n - i) * 6 * 3600, id: i + 1, amount,
    recipient: "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", proofAmount: bad ? "" : amount,
    checked: !bad, reason: bad ? "zlib: invalid checksum <b>not markup</b>" : "", proof: "eJw=",
  });
}

function localDate(t) {
  const d = new Date(t * 1000);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
}

function earnings(days) {
  const out = [];
  const sum = (from) => claims.filter((c) => c.time >= from).reduce((a, c) => a + BigInt(c.amount), 0n).toString();
  const midnight = new Date(); midnight.setHours(0, 0, 0, 0);
  for (let i = days - 1; i >= 0; i--) {
    const from = midnight.getTime() / 1000 - i * 86400;
    const inDay = claims.filter((c) => c.time >= from && c.time < from + 86400);
    out.push({ date: localDate(from), amount: inDay.reduce((a, c) => a + BigInt(c.amount), 0n).toString(), claims: inDay.length });
  }
  const month = new Date(midnight); month.setDate(1);
  return {
    days: out, today: sum(midnight.getTime() / 1000), last7Days: sum(midnight.getTime() / 1000 - 6 * 86400),
    thisMonth: sum(month.getTime() / 1000), allTime: sum(0), claims: claims.length,
    unchecked: claims.filter((c) => !c.checked).length,
  };
}

function health() {
  const t = now();
  const failures = { waiting: 0, retrying: 1, "backing-off": 3, starting: 0 }[state] ?? 0;
  return {
    state, lastAttempt: state === "starting" ? 0 : t - 5, lastSuccess: state === "starting" ? 0 : t - (failures ? 400 : 5),
    failuresInRow: failures, lastError: failures ? "Post \"http://127.0.0.1:8000/rpc/v1\": dial tcp 127.0.0.1:8000: connect: connection refused" : "",
    errorSince: failures ? t - 40 : 0, nextAttempt: state === "backing-off" ? t + 260 : state === "retrying" ? 0 : t + 55,
    roundTripMs: 12, version: "v0.1.0", startTime: started, now: t, ledgerError: "",
  };
}

function send(res, status, type, body, extra) {
  res.writeHead(status, { "Content-Type": type, "Cache-Control": "no-store", ...extra });
  res.end(body);
}

// The status answer's four headers, which it has always sent to anyone.
const STATUS_CORS = {
  "Access-Control-Allow-Methods": "GET, POST, OPTIONS, PUT, PATCH, DELETE",
  "Access-Control-Allow-Headers": "Origin,X-Requested-With,content-type,Authorization,Unix,Accept,Token",
  "Access-Control-Allow-Credentials": "true",
  "Access-Control-Allow-Origin": "*",
};

http.createServer((req, res) => {
  let body = "";
  req.on("data", (c) => { body += c; });
  req.on("end", () => {
    const p = new URL(req.url, "http://x").pathname;
    const json = (o) => send(res, 200, "application/json; charset=utf-8", JSON.stringify(o));
    const route = p.startsWith("/api/node/") ? p.slice(10).replace(/\.csv$/, "") : "";
    if (route && failing.has(route)) {
      send(res, 500, "application/json; charset=utf-8", JSON.stringify({ error: "mock: injected failure" }));
      return;
    }
    const isJSON = /^application\/json\s*(;|$)/i.test(req.headers["content-type"] || "");
    if (req.method === "POST" && route && route !== "status" && !isJSON) {
      send(res, 415, "application/json; charset=utf-8", '{"error":"content type must be application/json"}');
      return;
    }
    let q = {};
    try { q = body ? JSON.parse(body) : {}; } catch (e) { send(res, 400, "application/json", '{"error":"body: not JSON"}'); return; }
    if (req.method === "POST" && p === "/api/node/health") return json(health());
    if (req.method === "POST" && p === "/api/node/earnings") return json(earnings(q.days || 30));
    if (req.method === "POST" && p === "/api/node/claims") {
      const before = q.before || 0;
      const limit = q.limit || 50;
      const rows = claims.filter((c) => !before || c.rowid < before).reverse().slice(0, limit);
      const last = rows[rows.length - 1];
      return json({ claims: rows, nextBefore: last && last.rowid > 1 ? last.rowid : 0 });
    }
    if (req.method === "POST" && p === "/api/node/status") {
      const c = claims[claims.length - 1];
      return send(res, 200, "application/json; charset=utf-8", c ? `{"Amount":${c.amount},"BeneficiaryAddress":"${c.recipient}","Id":${c.id},"Data":"eJw=","PackedData":"00"}` : '{"Id":0}', STATUS_CORS);
    }
    if (req.method === "GET" && p === "/api/node/claims.csv") {
      const lines = ["time,id,amount,recipient,proof_amount,checked,reason,proof"];
      for (const c of claims) {
        const reason = /[",\r\n]/.test(c.reason) ? `"${c.reason.replace(/"/g, '""')}"` : c.reason;
        lines.push([new Date(c.time * 1000).toISOString().replace(/\.000Z$/, "Z"), c.id, c.amount, c.recipient, c.proofAmount, c.checked, reason, c.proof].join(","));
      }
      res.writeHead(200, { "Content-Type": "text/csv; charset=utf-8", "Content-Disposition": 'attachment; filename="claims.csv"' });
      return res.end(lines.join("\r\n") + "\r\n");
    }
    const file = path.join(dist, path.normalize(p === "/" ? "/index.html" : p));
    if (!file.startsWith(dist) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) return send(res, 404, "text/plain", "");
    const type = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" }[path.extname(file)] || "application/octet-stream";
    send(res, 200, type + "; charset=utf-8", fs.readFileSync(file));
  });
}).listen(port, "127.0.0.1", () => console.log(`mock node on http://127.0.0.1:${port}/ (state ${state})`));
