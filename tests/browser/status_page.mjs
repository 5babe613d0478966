// The status page in headless Chromium, against the real node and the dev
// validator: "no claim yet" first, then the decoded claim with its exact
// 78-digit amount, then the error state once the validator's proofs are
// broken, then "node unreachable" once the node is gone. Screenshots go to
// $RN_BUILD_DIR/browser-artifacts/.
import { chromium } from "playwright-core";
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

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
const WALLET = "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed";
const WALLET_EIP55 = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";
const PAGE = "http://127.0.0.1:8001/";

function step(text) {
  console.log(`[${new Date().toISOString().slice(11, 19)}] ${text}`);
}

// A child process whose output is kept (and written to an artefact log) so
// that the test can wait for a line.
class Proc {
  constructor(name, file, args, cwd) {
    this.name = name;
    this.lines = [];
    this.waiters = [];
    this.log = fs.createWriteStream(path.join(artefacts, `${name}.log`));
    this.child = spawn(file, args, { cwd, stdio: ["ignore", "pipe", "pipe"] });
    this.exited = new Promise((resolve) => this.child.on("exit", (code, signal) => resolve({ code, signal })));
    for (const stream of [this.child.stdout, this.child.stderr]) {
      let rest = "";
      stream.on("data", (chunk) => {
        this.log.write(chunk);
        rest += chunk.toString();
        const parts = rest.split("\n");
        rest = parts.pop();
        for (const line of parts) this.lines.push(line);
        this.waiters = this.waiters.filter((w) => !w());
      });
    }
  }

  waitForLine(re, ms) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const line = this.lines.find((l) => re.test(l));
        if (line !== undefined) { clearTimeout(timer); resolve(line); return true; }
        return false;
      };
      const timer = setTimeout(() => reject(new Error(`${this.name}: no line matching ${re} within ${ms} ms:\n${this.lines.join("\n")}`)), ms);
      if (!check()) this.waiters.push(check);
    });
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill("SIGTERM");
    await this.exited;
    this.log.end();
  }
}

function portOpen(port) {
  return new Promise((resolve) => {
    const s = net.connect({ host: "127.0.0.1", port });
    s.once("connect", () => { s.destroy(); resolve(true); });
    s.once("error", () => resolve(false));
  });
}

async function waitForPort(port, proc, ms) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (await portOpen(port)) return;
    if (proc.child.exitCode !== null) throw new Error(`${proc.name} exited:\n${proc.lines.join("\n")}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`${proc.name}: port ${port} not open within ${ms} ms`);
}

function startValidator(name, extra) {
  const p = new Proc(name, path.join(buildDir, "dev-validator"),
    ["--listen=127.0.0.1:8000", `--amount=${MAX}`, "--next-claim-seconds=10", ...extra], work);
  return waitForPort(8000, p, 10000).then(() => p);
}

function expectEqual(what, got, want) {
  if (got !== want) throw new Error(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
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
    // Every grant of the first validator is held back 6 seconds (inside the
    // node's 10-second limit), so the page meets the node before its first
    // claim. The node then waits 15 seconds, time for the checks below and
    // for the second validator to take over the port.
    step("starting the dev validator (grants held back 6 s)");
    let validator = await startValidator("dev-validator-1",
      ["--fault=delay", "--delay-seconds=6", "--next-claim-seconds=15"]);
    procs.push(validator);

    step("starting Chromium");
    profile = fs.mkdtempSync(path.join(os.tmpdir(), "rn-chromium-"));
    context = await chromium.launchPersistentContext(profile, {
      executablePath: chromiumBin,
      headless: true,
      viewport: { width: 1100, height: 900 },
      args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
        "--disable-component-update", "--disable-sync"],
    });
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: PAGE.slice(0, -1) });
    const page = context.pages()[0] || (await context.newPage());
    const outside = [];
    page.on("request", (r) => { if (!r.url().startsWith(PAGE) && !r.url().startsWith("data:")) outside.push(r.url()); });
    const consoleErrors = [];
    page.on("pageerror", (e) => consoleErrors.push(String(e)));

    step("starting the node");
    const node = new Proc("reward-node", path.join(buildDir, "reward-node"), ["-b", WALLET, "--web-http=127.0.0.1:8001"], work);
    procs.push(node);
    await waitForPort(8001, node, 10000);

    step("the page before the first claim");
    await page.goto(PAGE);
    await page.locator("#empty h2", { hasText: "No claim yet" }).waitFor({ state: "visible", timeout: 5000 });
    expectEqual("state before the first claim", await page.locator("body").getAttribute("data-state"), "empty");
    expectEqual("status text", (await page.locator("#state-text").textContent()).trim(), "No claim yet");

    step("the first claim");
    await page.locator("#claim").waitFor({ state: "visible", timeout: 20000 });
    const status = await (await fetch(PAGE + "api/node/status", { method: "POST" })).text();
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

    await page.screenshot({ path: path.join(artefacts, "claim.png"), fullPage: true });
    await page.setViewportSize({ width: 390, height: 844 });
    await page.emulateMedia({ colorScheme: "dark" });
    await page.screenshot({ path: path.join(artefacts, "claim-phone-dark.png"), fullPage: true });
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    if (overflow > 0) throw new Error(`the page is ${overflow} px wider than a phone screen`);
    await page.emulateMedia({ colorScheme: "light" });
    await page.setViewportSize({ width: 1100, height: 900 });

    // The second validator takes over the port before the node's next claim
    // and answers with proofs the node cannot decode.
    step("switching to a validator whose proofs are broken");
    await validator.stop();
    validator = await startValidator("dev-validator-2", ["--fault=broken-proof"]);
    procs.push(validator);
    await page.locator("#problem-text", { hasText: "zlib: invalid checksum" }).waitFor({ state: "visible", timeout: 25000 });
    expectEqual("state with a broken proof", await page.locator("body").getAttribute("data-state"), "error");
    if (await page.locator("#claim").isVisible()) throw new Error("the claim stays visible in the error state");
    await page.screenshot({ path: path.join(artefacts, "error.png"), fullPage: true });

    step("the node stops");
    await node.stop();
    await page.locator("#problem-title", { hasText: "Node unreachable" }).waitFor({ state: "visible", timeout: 15000 });
    expectEqual("state without the node", await page.locator("body").getAttribute("data-state"), "unreachable");
    await page.screenshot({ path: path.join(artefacts, "unreachable.png"), fullPage: true });

    // Answers the live node did not give here, through the page's own reader.
    step("the page's reading of other answers");
    const cases = await page.evaluate(() => {
      const r = window.rewardNodeStatus;
      return [
        r.readAnswer(200, '{"Amount":0,"BeneficiaryAddress":"0x0000000000000000000000000000000000000000","Id":0,"Data":"eJw=","PackedData":""}'),
        r.readAnswer(200, '{"Id":0}'),
        r.readAnswer(500, '{"error":"illegal base64 data at input byte 4"}'),
        r.readAnswer(502, "<html>bad gateway</html>"),
        r.tokenUnits("1"),
        r.tokenUnits("1000000000000000000"),
      ];
    });
    expectEqual("amount 0", cases[0].kind + " " + cases[0].amount + " " + cases[0].id, "claim 0 0");
    expectEqual("empty answer", cases[1].kind, "empty");
    expectEqual("500 answer", cases[2].kind + ": " + cases[2].detail, "error: illegal base64 data at input byte 4");
    expectEqual("502 page", cases[3].kind + ": " + cases[3].detail, "error: <html>bad gateway</html>");
    expectEqual("one smallest unit", cases[4], "0.000000000000000001");
    expectEqual("one token", cases[5], "1");

    if (outside.length) throw new Error(`the page loaded from elsewhere: ${outside.join(", ")}`);
    if (consoleErrors.length) throw new Error(`script errors: ${consoleErrors.join("; ")}`);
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
