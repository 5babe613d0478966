// The status page in headless Chromium, against the real node and the dev
// validator, in one run of about a minute:
//   1. before the first claim: "no claim yet", the banner says the node is starting;
//   2. the first claim with its exact 78-digit amount, decoded; the banner is
//      green and counts down to the next claim on the node's clock;
//   3. three quick claims, the last with a broken proof: the page's error
//      state, and an unchecked row in the ledger;
//   4. the validator fails: the banner turns amber with the error, then red
//      once the node backs off, with since when and the next attempt;
//   5. while the node waits: totals, the 30-day chart, paging, the CSV
//      download, at 1,280 and 360 pixels; the README's screenshot; a page
//      of another origin cannot read the node's added routes;
//   6. routes that fail or answer markup leave the page working and escaped;
//      a browser clock two hours off still counts down right;
//   7. the node stops: "node unreachable";
//   8. a fresh node claiming normally, for the README's screenshot; its
//      validator goes away and the header turns red with the banner.
// axe-core checks the page in every banner state, at 1,280 and 360 pixels.
// Screenshots go to $RN_BUILD_DIR/browser-artifacts/; with RN_UPDATE_SCREENSHOT=1
// the README's picture, docs/status-page.png, is written too.
import { chromium } from "playwright-core";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { Proc, portOpen, waitForPort } from "./procs.mjs";
import { checkAccessibility } from "./accessibility.mjs";
import { checkCrossOrigin } from "./cross_origin.mjs";

const buildDir = process.env.RN_BUILD_DIR;
const sourceDir = process.env.RN_SOURCE_DIR;
const chromiumBin = process.env.RN_CHROMIUM || "/usr/bin/chromium";
if (!buildDir || !sourceDir) {
  console.error("RN_BUILD_DIR and RN_SOURCE_DIR must be set");
  process.exit(2);
}

const artefacts = path.join(buildDir, "browser-artifacts");
fs.mkdirSync(artefacts, { recursive: true });
const work = fs.mkdtempSync(path.join(os.tmpdir(), "rn-browser-"));

const MAX = "115792089237316195423570985008687907853269984665640564039457584007913129639935";
const MAX_TOKENS = "115,792,089,237,316,195,423,570,985,008,687,907,853,269,984,665,640,564,039,457.584007913129639935";
const SMALL = "1500000000000000000";
const WALLET = "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed";
const WALLET_EIP55 = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";
const ORIGIN = "http://127.0.0.1:8001";
const ROWS = 3; // page size, so that four claims make two pages
const PAGE = `${ORIGIN}/?rows=${ROWS}`;
const CSV_HEADER = "time,id,amount,recipient,proof_amount,checked,reason,proof";
const EVIL = '<img src=x onerror="window.__pwned=1">';
const WIDE = { width: 1280, height: 900 };
const NARROW = { width: 360, height: 740 };

function step(text) {
  console.log(`[${new Date().toISOString().slice(11, 19)}] ${text}`);
}

function expectEqual(what, got, want) {
  if (got !== want) throw new Error(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}

function expect(what, ok, detail) {
  if (!ok) throw new Error(`${what}${detail === undefined ? "" : ": " + JSON.stringify(detail)}`);
}

// The test's own conversion, with BigInt division, to hold the page's string
// arithmetic against.
function tokens(digits) {
  const n = BigInt(digits);
  const unit = 10n ** 18n;
  const whole = (n / unit).toString().replace(/\B(?=(\d{3})+(?!\d))/g, ",");
  const frac = (n % unit).toString().padStart(18, "0").replace(/0+$/, "");
  return frac ? `${whole}.${frac}` : whole;
}

const iso = (unix) => new Date(unix * 1000).toISOString();

// As the page asks: the node's added routes take application/json only.
async function postNode(route, body) {
  const res = await fetch(`${ORIGIN}/api/node/${route}`, {
    method: "POST", headers: { "Content-Type": "application/json" }, body: body ? JSON.stringify(body) : "",
  });
  expectEqual(`HTTP status of ${route}`, res.status, 200);
  return res.json();
}

async function text(page, selector) {
  return (await page.locator(selector).textContent()).trim();
}

async function waitForText(page, selector, want, ms) {
  await page.waitForFunction(([s, w]) => {
    const e = document.querySelector(s);
    return e && e.textContent.trim() === w;
  }, [selector, want], { timeout: ms }).catch(async () => {
    throw new Error(`${selector}: ${JSON.stringify(await text(page, selector))} never became ${JSON.stringify(want)}`);
  });
}

// The countdown against the node's own figures: within two seconds of
// nextAttempt - now.
async function checkCountdown(page, h) {
  const shown = await text(page, "#countdown");
  const m = /^in (?:(\d+):)?(\d+):(\d\d)$/.exec(shown);
  expect("countdown format", m, shown);
  const seconds = Number(m[1] || 0) * 3600 + Number(m[2]) * 60 + Number(m[3]);
  const want = h.nextAttempt - h.now;
  expect(`countdown ${shown} for ${want} s`, Math.abs(seconds - want) <= 2, { seconds, want });
  expectEqual("next attempt time", await page.locator("#health-next").getAttribute("datetime"), iso(h.nextAttempt));
  return seconds;
}

async function noOverflow(page, what) {
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  expect(`${what}: the page is ${overflow} px wider than the window`, overflow <= 0);
}

// The header's dot and words: its level and text.
async function header(page) {
  return `${await page.locator("body").getAttribute("data-level")}: ${await text(page, "#state-text")}`;
}

function startValidator(name, amount, extra) {
  const p = new Proc(name, path.join(buildDir, "dev-validator"),
    ["--listen=127.0.0.1:8000", `--amount=${amount}`, "--next-claim-seconds=10", ...extra], work, artefacts);
  return waitForPort(8000, p, 10000).then(() => p);
}

async function main() {
  for (const port of [8000, 8001]) {
    if (await portOpen(port)) throw new Error(`127.0.0.1:${port} is already in use`);
  }
  // The node serves web/dist relative to its working directory.
  fs.cpSync(path.join(sourceDir, "web", "dist"), path.join(work, "web", "dist"), { recursive: true });

  const procs = [];
  let context;
  let profile;
  try {
    // The first grant is held back 6 seconds (inside the node's 10-second
    // limit), so the page meets the node before its first claim. The node
    // then waits 10 seconds: time for the checks of the claim and for the
    // second validator to take over the port.
    step("starting the dev validator (grants held back 6 s)");
    let validator = await startValidator("dev-validator-1", MAX, ["--fault=delay", "--delay-seconds=6"]);
    procs.push(validator);

    step("starting Chromium");
    profile = fs.mkdtempSync(path.join(os.tmpdir(), "rn-chromium-"));
    context = await chromium.launchPersistentContext(profile, {
      executablePath: chromiumBin,
      headless: true,
      viewport: WIDE,
      acceptDownloads: true,
      args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
        "--disable-component-update", "--disable-sync"],
    });
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: ORIGIN });
    const outside = [];
    const pageErrors = [];
    const watch = (p) => {
      p.on("request", (r) => { if (!r.url().startsWith(ORIGIN + "/") && !r.url().startsWith("data:")) outside.push(r.url()); });
      p.on("pageerror", (e) => pageErrors.push(String(e)));
      return p;
    };
    let page = watch(context.pages()[0] || (await context.newPage()));

    step("starting the node");
    const node = new Proc("reward-node", path.join(buildDir, "reward-node"), ["-b", WALLET, "--web-http=127.0.0.1:8001"], work, artefacts);
    procs.push(node);
    await waitForPort(8001, node, 10000);

    // --- 1. before the first claim
    step("the page before the first claim");
    await page.goto(PAGE);
    await page.locator("#empty h2", { hasText: "No claim yet" }).waitFor({ state: "visible", timeout: 5000 });
    expectEqual("state before the first claim", await page.locator("body").getAttribute("data-state"), "empty");
    expectEqual("status text", await text(page, "#state-text"), "No claim yet");
    await page.locator('#health[data-health="starting"]').waitFor({ timeout: 5000 });
    expectEqual("countdown during the first attempt", await text(page, "#countdown"), "claiming now");
    await page.locator('#earnings[data-loaded="yes"]').waitFor({ timeout: 5000 });
    expectEqual("all time before any claim", await text(page, "#total-all"), "0");
    await page.locator("#claims-none").waitFor({ state: "visible", timeout: 5000 });
    // The grant is held back for 6 seconds: time for axe at both widths.
    const axed = new Set();
    const both = [WIDE, NARROW];
    axed.add(await checkAccessibility(page, "before the first claim", both));

    // --- 2. the first claim
    step("the first claim");
    await page.locator("#claim").waitFor({ state: "visible", timeout: 20000 });
    const status = await (await fetch(`${ORIGIN}/api/node/status`, { method: "POST" })).text();
    // The node's answer holds the amount as a bare 78-digit number.
    if (!status.includes(`"Amount":${MAX},`)) throw new Error(`status answer without the exact amount: ${status}`);
    const answer = JSON.parse(status);
    expectEqual("raw amount", await page.locator("#amount-raw").textContent(), MAX);
    expectEqual("amount in tokens", await page.locator("#amount-tokens").textContent(), MAX_TOKENS);
    expectEqual("beneficiary", await page.locator("#beneficiary").textContent(), WALLET_EIP55);
    expectEqual("claim id", await page.locator("#claim-id").textContent(), "1");
    expectEqual("proof", await page.locator("#proof").textContent(), answer.Data);
    expectEqual("call bytes", await page.locator("#call").textContent(), answer.PackedData);
    expectEqual("call size", await page.locator("#call-size").textContent(), `${answer.PackedData.length / 2} bytes`);
    const changed = await page.locator("#changed").getAttribute("datetime");
    if (!changed || Number.isNaN(Date.parse(changed))) throw new Error(`no time of the last change: ${changed}`);

    // Folded until asked; the keyboard opens it.
    if (await page.locator("#call").isVisible()) throw new Error("call bytes are not folded");
    await page.locator("#call").locator("xpath=..").locator("summary").focus();
    await page.keyboard.press("Enter");
    await page.locator("#call").waitFor({ state: "visible", timeout: 2000 });

    // The copy button puts the whole address on the clipboard.
    await page.locator('button[data-copy="beneficiary"]').click();
    await page.locator('button[data-copy="beneficiary"]', { hasText: "Copied" }).waitFor({ timeout: 2000 });
    expectEqual("clipboard", await page.evaluate(() => navigator.clipboard.readText()), WALLET_EIP55);

    step("green banner, countdown, the claim in the ledger views");
    await page.locator('#health[data-health="ok"]').waitFor({ timeout: 5000 });
    let h = await postNode("health");
    expectEqual("node state after a success", h.state, "waiting");
    const first = await checkCountdown(page, h);
    expectEqual("last success", await page.locator("#health-last").getAttribute("datetime"), iso(h.lastSuccess));
    expect("no error shown on success", await page.locator("#health-error").isHidden());
    await page.waitForFunction((s) => {
      const m = /(\d+):(\d\d)$/.exec(document.querySelector("#countdown").textContent);
      return m && Number(m[1]) * 60 + Number(m[2]) < s;
    }, first, { timeout: 3000 });
    await waitForText(page, "#total-all", MAX_TOKENS, 5000);
    await waitForText(page, "#claims-body tr:first-child td.amount", MAX_TOKENS, 5000);
    expectEqual("check mark of a good claim", await text(page, "#claims-body tr:first-child td.check"), "✓ checked");

    await page.screenshot({ path: path.join(artefacts, "claim.png"), fullPage: true });
    await page.setViewportSize({ width: 390, height: 844 });
    await page.emulateMedia({ colorScheme: "dark" });
    await page.screenshot({ path: path.join(artefacts, "claim-phone-dark.png"), fullPage: true });
    await noOverflow(page, "390 px, dark");
    await page.emulateMedia({ colorScheme: "light" });
    await page.setViewportSize(WIDE);

    // --- 3. three quick claims, the third with a proof the node cannot decode
    step("three claims from a validator whose every third proof is broken");
    await validator.stop();
    validator = await startValidator("dev-validator-2", SMALL, ["--fault=broken-proof", "--fault-every=3", "--next-claim-seconds=2"]);
    procs.push(validator);
    await node.waitForLines(/Claim success!/, 4, 25000);
    // The node asks again in 2 seconds; by then the next validator holds
    // every answer past the node's 10-second limit.
    await validator.stop();
    validator = await startValidator("dev-validator-3", SMALL, ["--fault=delay", "--delay-seconds=15"]);
    procs.push(validator);
    await page.locator("#problem-text", { hasText: "zlib: invalid checksum" }).waitFor({ state: "visible", timeout: 10000 });
    expectEqual("state with a broken proof", await page.locator("body").getAttribute("data-state"), "error");
    if (await page.locator("#claim").isVisible()) throw new Error("the claim stays visible in the error state");
    await page.screenshot({ path: path.join(artefacts, "error.png"), fullPage: true });

    // --- 4. the validator fails
    step("amber: the first attempt timed out, the node tries again");
    await page.locator('#health[data-health="retrying"]').waitFor({ timeout: 20000 });
    h = await postNode("health");
    expect("failures in a row while retrying", h.failuresInRow >= 1 && h.failuresInRow < 3, h);
    expect("an error text while retrying", h.lastError !== "", h);
    await waitForText(page, "#health-error", h.lastError, 4000);
    expectEqual("failing since", await page.locator("#health-since").getAttribute("datetime"), iso(h.errorSince));
    // The next attempt follows the failure at once, so a retry is under way.
    expectEqual("state during a retry", h.state, "retrying");
    await waitForText(page, "#countdown", "retrying now", 4000);
    await page.locator("#health").screenshot({ path: path.join(artefacts, "retrying.png") });
    expectEqual("header while retrying", await header(page), "bad: Error from the node");
    axed.add(await checkAccessibility(page, "retrying", both));
    const errorSince = h.errorSince;

    // Gone: the attempt under way fails at once, and so does the third.
    step("red: three failures, the node backs off");
    await validator.stop();
    await page.locator('#health[data-health="backing-off"]').waitFor({ timeout: 10000 });
    h = await postNode("health");
    expectEqual("node state", h.state, "backing-off");
    expectEqual("failures in a row", h.failuresInRow, 3);
    expectEqual("the run of failures began with the first", h.errorSince, errorSince);
    await waitForText(page, "#health-error", h.lastError, 4000);
    expectEqual("failing since (red)", await page.locator("#health-since").getAttribute("datetime"), iso(errorSince));
    const pause = await checkCountdown(page, h);
    expect("the pause after three failures is about 300 s", pause > 280 && pause <= 300, pause);
    expect("banner title names the pause", /pausing/.test(await text(page, "#health-title")));
    await page.locator("#health").screenshot({ path: path.join(artefacts, "backing-off.png") });
    expectEqual("header while the node backs off", await header(page), "bad: Claims are failing");
    axed.add(await checkAccessibility(page, "backing off", both));

    // --- 5. the ledger views while the node waits
    step("totals and the 30-day chart");
    const e = await postNode("earnings", { days: 30 });
    expectEqual("claims in the ledger", e.claims, 4);
    expectEqual("unchecked claims", e.unchecked, 1);
    await waitForText(page, "#total-claims", "4", 5000);
    await waitForText(page, "#total-unchecked", "1", 5000);
    for (const [id, key] of [["#total-today", "today"], ["#total-7", "last7Days"], ["#total-month", "thisMonth"], ["#total-all", "allTime"]]) {
      await waitForText(page, id, tokens(e[key]), 5000);
      expectEqual(`${key} in the smallest unit, on hover`, (await page.locator(id).getAttribute("title")).split(" ")[0], e[key]);
    }
    const bars = await page.$$eval("#chart g.day", (gs) => gs.map((g) => ({
      date: g.dataset.date, amount: g.dataset.amount, title: g.querySelector("title").textContent,
      height: Number(g.querySelector("rect.bar").getAttribute("height")),
    })));
    expectEqual("bars in the chart", bars.length, 30);
    const tallest = Math.max(...bars.map((b) => b.height));
    bars.forEach((b, i) => {
      const d = e.days[i];
      expectEqual(`bar ${i} date`, b.date, d.date);
      expectEqual(`bar ${i} amount`, b.amount, d.amount);
      expect(`bar ${i} tooltip has the exact figures`, b.title.includes(d.amount) && b.title.includes(tokens(d.amount)), b.title);
      expect(`bar ${i} is drawn only for a day with earnings`, (b.height > 0) === (d.amount !== "0"), b);
      if (d.amount === e.days.reduce((a, x) => (BigInt(x.amount) > BigInt(a) ? x.amount : a), "0")) {
        expectEqual(`bar ${i} is the tallest`, b.height, tallest);
      }
    });
    expectEqual("today is the last bar", bars[29].amount, e.today);
    expectEqual("rows of the day table", await page.locator("#days-body tr").count(), 30);

    step("paging through the claims");
    const newest = await postNode("claims", { before: 0, limit: ROWS });
    const checkRows = async (want) => {
      await page.waitForFunction((ids) => [...document.querySelectorAll("#claims-body tr")].map((r) => r.dataset.rowid).join() === ids,
        want.map((c) => c.rowid).join(), { timeout: 5000 });
      for (const [i, c] of want.entries()) {
        const row = page.locator("#claims-body tr").nth(i);
        expectEqual(`row ${c.rowid} id`, await text(row, "td:nth-child(2)"), String(c.id));
        expectEqual(`row ${c.rowid} tokens`, await text(row, "td.amount"), tokens(c.amount));
        expectEqual(`row ${c.rowid} smallest unit`, (await row.locator("td.amount").getAttribute("title")).split(" ")[0], c.amount);
        expectEqual(`row ${c.rowid} recipient`, await row.locator("code").getAttribute("title"), c.recipient);
        expectEqual(`row ${c.rowid} check`, await text(row, "td.check"), c.checked ? "✓ checked" : `✗ ${c.reason}`);
      }
    };
    expectEqual("rows on the first page", newest.claims.length, ROWS);
    expect("the broken proof is unchecked, with a reason", !newest.claims[0].checked && newest.claims[0].reason !== "", newest.claims[0]);
    await checkRows(newest.claims);
    expect("no newer page", await page.locator("#claims-newer").isDisabled());
    await page.locator("#claims-older").click();
    const older = await postNode("claims", { before: newest.nextBefore, limit: ROWS });
    expectEqual("rows on the last page", older.claims.length, 1);
    expectEqual("the oldest claim", older.claims[0].amount, MAX);
    await checkRows(older.claims);
    await waitForText(page, "#claims-page", "Page 2", 2000);
    expect("no older page", await page.locator("#claims-older").isDisabled());
    await page.locator("#claims-newer").click();
    await checkRows(newest.claims);
    await waitForText(page, "#claims-page", "Page 1", 2000);

    step("the CSV download");
    const [download] = await Promise.all([page.waitForEvent("download"), page.locator("#csv").click()]);
    expectEqual("downloaded file name", download.suggestedFilename(), "claims.csv");
    const csv = fs.readFileSync(await download.path(), "utf8");
    expectEqual("CSV from the link and from the node", csv, await (await fetch(`${ORIGIN}/api/node/claims.csv`)).text());
    const lines = csv.split("\r\n");
    expectEqual("CSV header", lines[0], CSV_HEADER);
    expectEqual("CSV lines (header, four claims, the final line end)", lines.length, 6);
    expectEqual("CSV ends with a line end", lines[5], "");
    expect("CSV oldest first, amount exact", lines[1].split(",")[2] === MAX, lines[1]);
    expect("CSV time in UTC", /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ,/.test(lines[1]), lines[1]);

    await noOverflow(page, "1,280 px");
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: path.join(artefacts, "backing-off-ledger.png") });

    step("360 pixels wide");
    await page.setViewportSize(NARROW);
    await page.waitForFunction((w) => {
      const svg = document.querySelector("#chart svg");
      return svg && Number(svg.getAttribute("width")) <= w && document.querySelector("#chart").clientWidth === Number(svg.getAttribute("width"));
    }, NARROW.width, { timeout: 3000 });
    await noOverflow(page, "360 px");
    const cells = await page.$$eval("#claims-body td, #health dd, .totals dd", (els) => els.map((c) => c.getBoundingClientRect().right));
    expect("everything within 360 px", cells.every((r) => r <= NARROW.width), Math.max(...cells));
    await checkRows(newest.claims);
    // Six figures in two columns of three rows, not one column of six.
    const figures = await page.$$eval(".totals > div", (ds) => ds.map((d) => d.getBoundingClientRect()).map((r) => [Math.round(r.left), Math.round(r.top)]));
    expectEqual("columns of figures at 360 px", new Set(figures.map(([left]) => left)).size, 2);
    expectEqual("rows of figures at 360 px", new Set(figures.map(([, top]) => top)).size, 3);
    await page.screenshot({ path: path.join(artefacts, "status-page-360.png"), fullPage: true });
    await page.setViewportSize(WIDE);

    step("a page of another origin reads the node");
    await checkCrossOrigin(context, ORIGIN);

    // --- 6. failing routes, markup in node data, a browser clock that is off
    step("routes that answer markup or errors");
    await page.route("**/api/node/health", (r) => r.fulfill({
      status: 200, contentType: "application/json",
      body: JSON.stringify({ ...h, lastError: EVIL, ledgerError: EVIL }),
    }));
    await page.route("**/api/node/claims", (r) => r.fulfill({
      status: 200, contentType: "application/json",
      body: JSON.stringify({ claims: [{ rowid: 9, time: h.now, id: 9, amount: "1", recipient: EVIL, proofAmount: "", checked: false, reason: EVIL, proof: "" }], nextBefore: 0 }),
    }));
    await page.route("**/api/node/earnings", (r) => r.fulfill({ status: 500, contentType: "application/json", body: '{"error":"ledger: disk I/O error"}' }));
    await page.reload();
    await waitForText(page, "#earnings-error-text", "HTTP 500: ledger: disk I/O error", 5000);
    await waitForText(page, "#claims-body .reason", EVIL, 5000);
    await waitForText(page, "#health-error", EVIL, 5000);
    await waitForText(page, "#ledger-error-text", EVIL, 5000);
    expectEqual("recipient as text", await page.locator("#claims-body code").getAttribute("title"), EVIL);
    expectEqual("elements made from node data", await page.locator("img").count(), 0);
    expectEqual("script run from node data", await page.evaluate(() => window.__pwned), undefined);
    axed.add(await checkAccessibility(page, "with failing routes and markup in node data", both));

    await page.unrouteAll();
    await page.route("**/api/node/health", (r) => r.abort("connectionrefused"));
    await page.route("**/api/node/claims", (r) => r.fulfill({ status: 502, contentType: "text/html", body: "<html>502 Bad Gateway</html>" }));
    await page.route("**/api/node/earnings", (r) => r.fulfill({ status: 200, contentType: "application/json", body: '{"days":"soon"}' }));
    await page.reload();
    await page.locator('#health[data-health="unknown"]').waitFor({ timeout: 5000 });
    await waitForText(page, "#claims-error-text", "HTTP 502: <html>502 Bad Gateway</html>", 5000);
    await waitForText(page, "#earnings-error-text", "no days in the answer", 5000);
    // The rest of the page goes on.
    await page.locator("#problem-text", { hasText: "zlib: invalid checksum" }).waitFor({ state: "visible", timeout: 5000 });
    await page.unrouteAll();

    step("a browser clock two hours ahead");
    await page.clock.install({ time: Date.now() + 2 * 3600 * 1000 });
    await page.clock.resume();
    await page.reload();
    await page.locator('#health[data-health="backing-off"]').waitFor({ timeout: 5000 });
    await checkCountdown(page, await postNode("health"));

    // --- 7. the node stops
    step("the node stops");
    await node.stop();
    await page.locator("#problem-title", { hasText: "Node unreachable" }).waitFor({ state: "visible", timeout: 15000 });
    expectEqual("state without the node", await page.locator("body").getAttribute("data-state"), "unreachable");
    await page.locator('#health[data-health="unknown"]').waitFor({ timeout: 5000 });
    await page.screenshot({ path: path.join(artefacts, "unreachable.png"), fullPage: true });
    expectEqual("header without the node", await header(page), "bad: Node unreachable");
    axed.add(await checkAccessibility(page, "node unreachable", both));

    // Answers the live node did not give here, through the page's own code.
    step("the page's reading of other answers");
    const cases = await page.evaluate(() => {
      const r = window.rewardNodeStatus;
      const n = window.rewardNode;
      const level = (h) => n.healthView(h).level;
      return [
        r.readAnswer(200, '{"Amount":0,"BeneficiaryAddress":"0x0000000000000000000000000000000000000000","Id":0,"Data":"eJw=","PackedData":""}'),
        r.readAnswer(200, '{"Id":0}'),
        r.readAnswer(500, '{"error":"illegal base64 data at input byte 4"}'),
        r.readAnswer(502, "<html>bad gateway</html>"),
        r.tokenUnits("1"),
        r.tokenUnits("1000000000000000000"),
        [
          n.shortTokens("0"), n.shortTokens("1"), n.shortTokens("1500000000000000000"),
          n.shortTokens("123456789000000000000000"), n.shortTokens("115792089237316195423570985008687907853269984665640564039457584007913129639935"),
        ].join(" "),
        [
          level({ state: "starting", lastAttempt: 0, lastSuccess: 0, failuresInRow: 0 }),
          level({ state: "claiming", lastAttempt: 5, lastSuccess: 0, failuresInRow: 0 }),
          level({ state: "waiting", lastAttempt: 5, lastSuccess: 5, failuresInRow: 0 }),
          level({ state: "claiming", lastAttempt: 9, lastSuccess: 5, failuresInRow: 0 }),
          level({ state: "retrying", lastAttempt: 9, lastSuccess: 5, failuresInRow: 1 }),
          level({ state: "claiming", lastAttempt: 9, lastSuccess: 0, failuresInRow: 2 }),
          level({ state: "backing-off", lastAttempt: 9, lastSuccess: 5, failuresInRow: 3 }),
        ].join(" "),
        // The header: the worse of the claim and the banner.
        [
          ["claim", "Claim 7 received", "retrying"], ["claim", "Claim 7 received", "starting"],
          ["empty", "No claim yet", "ok"], ["error", "Error from the node", "backing-off"],
        ].map(([state, text, health]) => { const v = n.headerView({ state, text, health }); return `${v.level}: ${v.text}`; }).join(" | "),
      ];
    });
    expectEqual("amount 0", cases[0].kind + " " + cases[0].amount + " " + cases[0].id, "claim 0 0");
    expectEqual("empty answer", cases[1].kind, "empty");
    expectEqual("500 answer", cases[2].kind + ": " + cases[2].detail, "error: illegal base64 data at input byte 4");
    expectEqual("502 page", cases[3].kind + ": " + cases[3].detail, "error: <html>bad gateway</html>");
    expectEqual("one smallest unit", cases[4], "0.000000000000000001");
    expectEqual("one token", cases[5], "1");
    expectEqual("scale labels", cases[6], "0 <0.000000001 1.5 123,456 1.157×10^59");
    expectEqual("banner levels", cases[7], "starting starting ok ok retrying retrying backing-off");
    expectEqual("header levels", cases[8],
      "warn: Retrying a failed claim | ok: Claim 7 received | warn: No claim yet | bad: Claims are failing");

    // --- 8. the README's picture: a fresh node claiming normally
    step("a fresh node for the README's screenshot");
    const fresh = path.join(work, "fresh");
    fs.cpSync(path.join(sourceDir, "web", "dist"), path.join(fresh, "web", "dist"), { recursive: true });
    validator = await startValidator("dev-validator-4", SMALL, ["--next-claim-seconds=2"]);
    procs.push(validator);
    const node2 = new Proc("reward-node-2", path.join(buildDir, "reward-node"), ["-b", WALLET, "--web-http=127.0.0.1:8001"], fresh, artefacts);
    procs.push(node2);
    await waitForPort(8001, node2, 10000);
    await node2.waitForLines(/Claim success!/, 3, 15000);
    // A new tab: the last one's clock is two hours off.
    await page.close();
    page = watch(await context.newPage());
    await page.goto(`${ORIGIN}/`);
    await page.locator('#health[data-health="ok"]').waitFor({ timeout: 5000 });
    await page.waitForFunction(() => Number(document.querySelector("#total-claims").textContent) >= 3 &&
      document.querySelectorAll("#claims-body tr").length >= 3, null, { timeout: 5000 });
    await page.screenshot({ path: path.join(artefacts, "status-page.png") });
    if (process.env.RN_UPDATE_SCREENSHOT === "1") {
      fs.mkdirSync(path.join(sourceDir, "docs"), { recursive: true });
      fs.copyFileSync(path.join(artefacts, "status-page.png"), path.join(sourceDir, "docs", "status-page.png"));
    }
    await waitForText(page, "#state-text", `Claim ${await text(page, "#claim-id")} received`, 5000);
    expectEqual("header while claiming normally", (await header(page)).split(":")[0], "ok");
    axed.add(await checkAccessibility(page, "claiming normally", both));
    await page.emulateMedia({ colorScheme: "dark" });
    await checkAccessibility(page, "claiming normally, dark", both);
    await page.emulateMedia({ colorScheme: "light" });

    // The validator goes away: the node holds its last claim, but the header
    // follows the banner, not the claim.
    step("the validator goes away: the header turns red with the banner");
    await validator.stop();
    await page.locator('#health[data-health="backing-off"]').waitFor({ timeout: 10000 });
    await page.waitForFunction(() => document.body.dataset.level === "bad", null, { timeout: 2000 })
      .catch(async () => { throw new Error(`header beside a red banner: ${await header(page)}`); });
    expectEqual("header beside a red banner", await header(page), "bad: Claims are failing");
    expectEqual("the claim is still shown", await page.locator("body").getAttribute("data-state"), "claim");
    expect("the claim stays visible", await page.locator("#claim").isVisible());
    await page.screenshot({ path: path.join(artefacts, "header-backing-off.png") });
    expectEqual("banner states axe checked", [...axed].sort().join(" "), "backing-off ok retrying starting unknown");

    if (outside.length) throw new Error(`the page loaded from elsewhere: ${outside.join(", ")}`);
    if (pageErrors.length) throw new Error(`script errors: ${pageErrors.join("; ")}`);
    step(`screenshots in ${artefacts}`);
  } finally {
    if (context) await context.close();
    for (const p of procs) await p.stop();
    fs.rmSync(work, { recursive: true, force: true });
    if (profile) fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().then(
  () => { console.log("browser test passed"); process.exit(0); },
  (e) => { console.error(`browser test failed: ${e.stack || e}`); process.exit(1); },
);
