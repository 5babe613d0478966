// The status page: asks the node for its latest claim every few seconds and
// shows it. No library and no build step: the device may have no internet.
"use strict";

(function () {
  const PERIOD_MS = 3000;
  // A node that takes longer than this is treated as not answering.
  const TIMEOUT_MS = 5000;

  const $ = (id) => document.getElementById(id);

  // The amount is a bare JSON number of up to 78 digits; JSON.parse would
  // round it to a double. This walks the top level of an object (the text is
  // already known to be valid JSON) and returns the literal of `wanted` as
  // written, or null.
  function topLevelNumberLiteral(text, wanted) {
    let i = 0;
    const n = text.length;
    const isSpace = (c) => c === " " || c === "\t" || c === "\r" || c === "\n";
    const skipSpace = () => { while (i < n && isSpace(text[i])) i++; };
    const skipString = () => {
      i++; // opening quote
      while (i < n) {
        const c = text[i++];
        if (c === "\\") i++;
        else if (c === "\"") return;
      }
    };
    const skipValue = () => {
      skipSpace();
      const c = text[i];
      if (c === "\"") { skipString(); return null; }
      if (c === "{" || c === "[") {
        let depth = 0;
        while (i < n) {
          const d = text[i];
          if (d === "\"") { skipString(); continue; }
          if (d === "{" || d === "[") depth++;
          else if (d === "}" || d === "]") {
            depth--;
            if (depth === 0) { i++; return null; }
          }
          i++;
        }
        return null;
      }
      const start = i;
      while (i < n && !isSpace(text[i]) && text[i] !== "," && text[i] !== "}" && text[i] !== "]") i++;
      return text.slice(start, i);
    };

    skipSpace();
    if (text[i] !== "{") return null;
    i++;
    for (;;) {
      skipSpace();
      if (i >= n || text[i] !== "\"") return null;
      const keyStart = i;
      skipString();
      const key = JSON.parse(text.slice(keyStart, i));
      skipSpace();
      if (text[i] !== ":") return null;
      i++;
      const literal = skipValue();
      if (key === wanted) return literal;
      skipSpace();
      if (text[i] !== ",") return null;
      i++;
    }
  }

  const tokenUnits = window.rewardNode.tokenUnits;

  function sizeText(chars, unit) {
    return chars.toLocaleString() + " " + unit + (chars === 1 ? "" : "s");
  }

  function agoText(ms) {
    const s = Math.max(0, Math.round(ms / 1000));
    if (s < 60) return s + " s ago";
    const m = Math.floor(s / 60);
    if (m < 60) return m + " min ago";
    const h = Math.floor(m / 60);
    return h + " h " + (m % 60) + " min ago";
  }

  // Reads one answer of POST /api/node/status into what the page shows.
  function readAnswer(status, text) {
    let body = null;
    try { body = JSON.parse(text); } catch (e) { body = null; }
    if (status === 200 && body && typeof body === "object" && !Array.isArray(body)) {
      if (typeof body.Data !== "string" || body.Data === "") return { kind: "empty" };
      const amount = topLevelNumberLiteral(text, "Amount");
      if (amount === null || !/^\d+$/.test(amount)) {
        return { kind: "error", lead: "The node's answer has no readable amount.", detail: text };
      }
      return {
        kind: "claim",
        id: String(body.Id),
        to: String(body.BeneficiaryAddress || ""),
        amount: amount.replace(/^0+(?=\d)/, ""),
        data: body.Data,
        packed: String(body.PackedData || ""),
      };
    }
    if (body && typeof body === "object" && typeof body.error === "string") {
      return {
        kind: "error",
        lead: "The node holds a claim but could not decode its proof (HTTP " + status + "):",
        detail: body.error,
      };
    }
    return {
      kind: "error",
      lead: "The node gave an unexpected answer (HTTP " + status + "):",
      detail: text.length > 2000 ? text.slice(0, 2000) + "…" : text,
    };
  }

  // --- what the page remembers between answers
  let lastClaimKey;       // undefined until the first answer
  let changedAt = null;   // when the page last saw the claim change
  let lastClaim = null;   // for the unreachable state

  function setState(state, text) {
    window.rewardNode.setHeader({ state, text });
  }

  function setText(id, text) {
    const el = $(id);
    if (el.textContent !== text) el.textContent = text;
  }

  function noteChange(key) {
    if (key !== lastClaimKey) {
      lastClaimKey = key;
      changedAt = new Date();
    }
  }

  function showChanged() {
    if (!changedAt) return;
    const el = $("changed");
    const iso = changedAt.toISOString();
    if (el.getAttribute("datetime") !== iso) {
      el.setAttribute("datetime", iso);
      el.textContent = window.rewardNode.localStamp(changedAt);
    }
    setText("changed-ago", "(" + agoText(Date.now() - changedAt.getTime()) + ")");
  }

  function showClaim(c, stale) {
    setText("beneficiary", c.to);
    setText("claim-id", c.id);
    setText("amount-tokens", tokenUnits(c.amount));
    setText("amount-raw", c.amount);
    setText("proof", c.data);
    setText("proof-size", sizeText(c.data.length, "character"));
    setText("call", c.packed);
    setText("call-size", sizeText(c.packed.length / 2, "byte"));
    $("claim-stale").hidden = !stale;
    $("claim-title").textContent = stale ? "Last claim seen" : "Latest claim";
    $("claim").hidden = false;
    showChanged();
  }

  function render(answer) {
    $("checked").textContent = window.rewardNode.localStamp(new Date()).slice(11);
    $("checked").setAttribute("datetime", new Date().toISOString());
    if (answer.kind === "claim") {
      noteChange(answer.data);
      lastClaim = answer;
      $("problem").hidden = true;
      $("empty").hidden = true;
      showClaim(answer, false);
      setState("claim", "Claim " + answer.id + " received");
    } else if (answer.kind === "empty") {
      noteChange("");
      lastClaim = null;
      $("problem").hidden = true;
      $("claim").hidden = true;
      $("empty").hidden = false;
      setState("empty", "No claim yet");
    } else {
      noteChange("error:" + answer.detail);
      lastClaim = null;
      $("claim").hidden = true;
      $("empty").hidden = true;
      setText("problem-title", "The node could not show its claim");
      setText("problem-lead", answer.lead);
      setText("problem-text", answer.detail);
      $("problem").hidden = false;
      setState("error", "Error from the node");
    }
  }

  function renderUnreachable(why) {
    $("empty").hidden = true;
    setText("problem-title", "Node unreachable");
    setText("problem-lead", "The node did not answer (" + why + "). It may have stopped or be restarting; this page keeps trying.");
    setText("problem-text", "");
    $("problem").hidden = false;
    if (lastClaim) showClaim(lastClaim, true);
    else $("claim").hidden = true;
    setState("unreachable", "Node unreachable");
  }

  async function poll() {
    const ctl = new AbortController();
    const timer = setTimeout(() => ctl.abort(), TIMEOUT_MS);
    try {
      const res = await fetch("/api/node/status", {
        method: "POST",
        cache: "no-store",
        headers: { "Content-Type": "application/json" },
        signal: ctl.signal,
      });
      const text = await res.text();
      render(readAnswer(res.status, text));
    } catch (e) {
      renderUnreachable(e && e.name === "AbortError" ? "no answer within " + TIMEOUT_MS / 1000 + " seconds" : "connection failed");
    } finally {
      clearTimeout(timer);
    }
  }

  let pending = null;
  async function loop() {
    pending = null;
    if (!document.hidden) await poll();
    pending = setTimeout(loop, PERIOD_MS);
  }

  // --- copy buttons
  function copyFallback(text) {
    const area = document.createElement("textarea");
    area.value = text;
    area.setAttribute("readonly", "");
    area.style.position = "fixed";
    area.style.opacity = "0";
    document.body.appendChild(area);
    area.select();
    let ok = false;
    try { ok = document.execCommand("copy"); } catch (e) { ok = false; }
    area.remove();
    return ok;
  }

  async function copyText(text) {
    if (navigator.clipboard && window.isSecureContext) {
      try { await navigator.clipboard.writeText(text); return true; } catch (e) { /* fall back */ }
    }
    return copyFallback(text);
  }

  document.addEventListener("click", async (ev) => {
    const button = ev.target.closest("button[data-copy]");
    if (!button) return;
    const source = $(button.dataset.copy);
    const ok = await copyText(source.textContent);
    const label = button.getAttribute("aria-label").replace(/^Copy /, "");
    button.textContent = ok ? "Copied" : "Failed";
    $("copy-status").textContent = ok ? "Copied " + label + "." : "Could not copy " + label + ".";
    setTimeout(() => { button.textContent = "Copy"; }, 1500);
  });

  document.addEventListener("visibilitychange", () => {
    if (!document.hidden && pending !== null) {
      clearTimeout(pending);
      loop();
    }
  });

  setInterval(showChanged, 1000);
  $("period").textContent = String(PERIOD_MS / 1000);
  loop();

  // For tests and the curious: the pure helpers.
  window.rewardNodeStatus = { topLevelNumberLiteral, tokenUnits, readAnswer };
})();
