// What a page on another site can read from the node: a page served from
// another origin (loopback, another port) asks every route with fetch, the
// way a site the operator visits could. The routes the node added keep their
// answers to the node's own page; the status route answers anyone, with the
// four CORS headers it has always sent.
import http from "node:http";

// The four headers of the status answer, exactly.
export const STATUS_CORS = [
  ["access-control-allow-methods", "GET, POST, OPTIONS, PUT, PATCH, DELETE"],
  ["access-control-allow-headers", "Origin,X-Requested-With,content-type,Authorization,Unix,Accept,Token"],
  ["access-control-allow-credentials", "true"],
  ["access-control-allow-origin", "*"],
];

// A text/plain POST needs no preflight: the browser sends it and only the
// answer's headers decide whether the page may read it. An application/json
// one is preflighted first.
export const ADDED_ROUTES = [
  { name: "health, text/plain", method: "POST", path: "/api/node/health", type: "text/plain", body: "" },
  { name: "health, application/json", method: "POST", path: "/api/node/health", type: "application/json", body: "" },
  { name: "earnings, text/plain", method: "POST", path: "/api/node/earnings", type: "text/plain", body: '{"days":30}' },
  { name: "earnings, application/json", method: "POST", path: "/api/node/earnings", type: "application/json", body: '{"days":30}' },
  { name: "claims, text/plain", method: "POST", path: "/api/node/claims", type: "text/plain", body: '{"before":0,"limit":5}' },
  { name: "claims, application/json", method: "POST", path: "/api/node/claims", type: "application/json", body: '{"before":0,"limit":5}' },
  { name: "claims.csv", method: "GET", path: "/api/node/claims.csv" },
  { name: "metrics", method: "GET", path: "/metrics" },
];
const STATUS = { name: "status, text/plain", method: "POST", path: "/api/node/status", type: "text/plain", body: "" };

// Serves one empty page on a port of its own; resolves to its origin and a
// way to close it.
export function startOtherOrigin() {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store" });
    res.end("<!doctype html><html lang=\"en\"><title>another site</title><p>another site</p></html>");
  });
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => resolve({
      origin: `http://127.0.0.1:${server.address().port}`,
      close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }),
    }));
  });
}

// Each case fetched from a page of `otherOrigin`: {name, read, status, body,
// error}. `read` is whether the page got the answer.
async function readFrom(page, nodeOrigin, cases) {
  return page.evaluate(async ([node, list]) => {
    const out = [];
    for (const c of list) {
      const init = { method: c.method, cache: "no-store" };
      if (c.type) { init.headers = { "Content-Type": c.type }; init.body = c.body; }
      try {
        const res = await fetch(node + c.path, init);
        out.push({ name: c.name, read: true, status: res.status, body: (await res.text()).slice(0, 200) });
      } catch (e) {
        out.push({ name: c.name, read: false, error: String(e) });
      }
    }
    return out;
  }, [nodeOrigin, cases]);
}

// The whole check; throws with every case that went wrong.
export async function checkCrossOrigin(context, nodeOrigin) {
  const faults = [];
  // What the node sends, seen from outside the browser with an Origin.
  const origin = "https://evil.example";
  const status = await fetch(nodeOrigin + STATUS.path, { method: "POST", headers: { Origin: origin, "Content-Type": "text/plain" } });
  for (const [name, want] of STATUS_CORS) {
    if (status.headers.get(name) !== want) faults.push(`status answer: ${name} is ${JSON.stringify(status.headers.get(name))}, want ${JSON.stringify(want)}`);
  }
  // The page of another origin must read just this.
  const statusSeen = { status: status.status, body: (await status.text()).slice(0, 200) };
  for (const c of ADDED_ROUTES) {
    const res = await fetch(nodeOrigin + c.path, {
      method: c.method, headers: { Origin: origin, ...(c.type ? { "Content-Type": c.type } : {}) }, body: c.body,
    });
    await res.arrayBuffer();
    const cors = [...res.headers.keys()].filter((k) => k.startsWith("access-control-"));
    if (cors.length) faults.push(`${c.name}: answered with ${cors.join(", ")}`);
    if (c.type === "text/plain" && res.status < 400) faults.push(`${c.name}: a text/plain POST is answered ${res.status}, not refused`);
    if (c.type === "application/json" && res.status !== 200) faults.push(`${c.name}: the node's own kind of request is answered ${res.status}`);
  }

  // The same reads from a page of another origin, in the browser.
  const site = await startOtherOrigin();
  const page = await context.newPage();
  try {
    await page.goto(site.origin + "/");
    const results = await readFrom(page, nodeOrigin, [STATUS, ...ADDED_ROUTES]);
    const [st, ...added] = results;
    // The control: the node answers this page, so a failed read below is the
    // browser withholding an answer, not a node that is gone. The latest
    // claim may be one the node cannot decode: a 500 is an answer too.
    if (!st.read || st.status !== statusSeen.status || st.body !== statusSeen.body) {
      faults.push(`status from another origin: ${JSON.stringify(st)}, directly: ${JSON.stringify(statusSeen)}`);
    }
    for (const r of added) {
      if (r.read) faults.push(`${r.name} read from another origin: HTTP ${r.status} ${JSON.stringify(r.body)}`);
    }
  } finally {
    await page.close();
    await site.close();
  }
  if (faults.length) throw new Error(`cross-origin reads:\n  ${faults.join("\n  ")}`);
}
