// The health banner: what the claim loop is doing, from POST /api/node/health,
// and the countdown to the next claim. The countdown runs on the node's clock
// (its "now") plus the time elapsed here since the answer, so a browser whose
// clock is off still counts right.
"use strict";

(function () {
  const R = window.rewardNode;
  const PERIOD_MS = 3000;
  const $ = (id) => document.getElementById(id);

  const num = (v) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

  // The banner's level and words for one answer.
  function healthView(h) {
    const failures = num(h.failuresInRow);
    const error = typeof h.lastError === "string" ? h.lastError : "";
    if (h.state === "backing-off") {
      return {
        level: "backing-off",
        title: "Claims are failing: the node is pausing",
        detail: R.plural(failures, "failed attempt") + " in a row. The node waits before it tries again.",
        error,
      };
    }
    if (h.state === "retrying" || failures > 0) {
      return {
        level: "retrying",
        title: "Retrying after a failed claim",
        detail: R.plural(failures, "failed attempt") + " in a row; the node is trying again.",
        error,
      };
    }
    // The first attempt is under way, or none has been made.
    if (num(h.lastSuccess) === 0) {
      return { level: "starting", title: "Starting: the first claim is under way", detail: "", error: "" };
    }
    return { level: "ok", title: "Claiming normally", detail: "The last claim attempt succeeded.", error: "" };
  }

  let last = null;        // the last good answer
  let receivedAt = 0;     // Date.now() when it arrived
  let lastKey = "";

  function setText(id, text) {
    const e = $(id);
    if (e.textContent !== text) e.textContent = text;
  }

  // Seconds on the node's clock, now.
  function nodeNow() {
    return num(last.now) + (Date.now() - receivedAt) / 1000;
  }

  function tick() {
    if (!last) return;
    const h = last;
    const next = num(h.nextAttempt);
    let text;
    if (h.state === "claiming" || h.state === "starting") text = "claiming now";
    else if (h.state === "retrying") text = "retrying now";
    else if (next === 0) text = "not planned";
    else {
      const left = next - nodeNow();
      text = left <= 0 ? "due now" : "in " + R.clockDuration(Math.ceil(left));
    }
    setText("countdown", text);
    const since = num(h.errorSince);
    setText("health-since-ago", since ? "(" + R.agoText(nodeNow() - since) + ")" : "");
    const ok = num(h.lastSuccess);
    setText("health-last-ago", ok ? "(" + R.agoText(nodeNow() - ok) + ")" : "");
    const start = num(h.startTime);
    setText("node-uptime", start ? R.agoText(nodeNow() - start).replace(/ ago$/, "") : "");
  }

  function render(h) {
    const v = healthView(h);
    const banner = $("health");
    banner.dataset.health = v.level;
    R.setHeader({ health: v.level });
    setText("health-title", v.title);
    setText("health-detail", v.detail);
    setText("health-error", v.error);
    $("health-error").hidden = v.error === "";

    const since = num(h.errorSince);
    $("health-since-row").hidden = since === 0;
    if (since) R.setTime($("health-since"), since);

    const next = num(h.nextAttempt);
    $("health-next-at").hidden = next === 0;
    if (next) R.setTime($("health-next"), next, "time");

    const ok = num(h.lastSuccess);
    $("health-last-row").hidden = ok === 0;
    if (ok) R.setTime($("health-last"), ok);
    setText("health-rtt", num(h.roundTripMs) ? "round trip " + num(h.roundTripMs) + " ms" : "");

    const ledgerError = typeof h.ledgerError === "string" ? h.ledgerError : "";
    $("ledger-error").hidden = ledgerError === "";
    setText("ledger-error-text", ledgerError);
    setText("node-version", typeof h.version === "string" ? h.version : "");
    $("node-info").hidden = false;
    tick();
  }

  function renderUnknown(why) {
    last = null;
    const banner = $("health");
    banner.dataset.health = "unknown";
    R.setHeader({ health: "unknown" });
    setText("health-title", "Claim health unknown");
    setText("health-detail", "The node did not say how its claims are going (" + why + ").");
    $("health-error").hidden = true;
    $("health-since-row").hidden = true;
    $("health-last-row").hidden = true;
    $("health-next-at").hidden = true;
    setText("countdown", "unknown");
  }

  async function poll() {
    const r = await R.postJSON("/api/node/health");
    if (!r.ok) { renderUnknown(r.error); return; }
    last = r.body;
    receivedAt = Date.now();
    render(r.body);
    // Another attempt ended: the ledger views have something new.
    const key = num(r.body.lastAttempt) + "/" + num(r.body.lastSuccess);
    if (key !== lastKey) {
      lastKey = key;
      document.dispatchEvent(new CustomEvent("rewardnode:attempt"));
    }
  }

  let pending = null;
  async function loop() {
    pending = null;
    if (!document.hidden) await poll();
    pending = setTimeout(loop, PERIOD_MS);
  }

  document.addEventListener("visibilitychange", () => {
    if (!document.hidden && pending !== null) {
      clearTimeout(pending);
      loop();
    }
  });

  setInterval(tick, 1000);
  loop();

  R.healthView = healthView;
})();
