// Helpers the page's scripts share: exact token amounts, times, the node's
// JSON routes and element building. Node data only ever reaches the page as
// text (textContent, attribute values), never as markup.
"use strict";

(function () {
  const DECIMALS = 18;
  const TIMEOUT_MS = 5000;
  const DIGITS = /^\d+$/;

  // "1234500000000000000000" -> "1,234.5" (18 decimals), exactly: amounts
  // have up to 78 digits, far past what a double holds.
  function tokenUnits(digits) {
    const padded = digits.padStart(DECIMALS + 1, "0");
    const whole = padded.slice(0, -DECIMALS).replace(/^0+(?=\d)/, "");
    const frac = padded.slice(-DECIMALS).replace(/0+$/, "");
    const grouped = whole.replace(/\B(?=(\d{3})+(?!\d))/g, ",");
    return frac ? grouped + "." + frac : grouped;
  }

  // A short label for a scale: at most four significant digits, with a power
  // of ten once the whole part is long. Never the exact figure.
  function shortTokens(digits) {
    const d = digits.replace(/^0+(?=\d)/, "");
    if (d === "0") return "0";
    const places = d.length - DECIMALS; // digits before the point
    if (places > 9) {
      const mant = d.slice(0, 4).replace(/0+$/, "");
      return (mant.length > 1 ? mant[0] + "." + mant.slice(1) : mant) + "×10^" + (places - 1);
    }
    if (places > 0) {
      const whole = d.slice(0, places);
      const keep = Math.max(0, 4 - places);
      const frac = d.slice(places, places + keep).replace(/0+$/, "");
      const grouped = whole.replace(/\B(?=(\d{3})+(?!\d))/g, ",");
      return frac ? grouped + "." + frac : grouped;
    }
    // Below one token: up to four significant digits after the zeros.
    const full = "0".repeat(-places) + d;
    const firstNonZero = full.search(/[1-9]/);
    if (firstNonZero > 8) return "<0.000000001";
    return "0." + full.slice(0, firstNonZero + 4).replace(/0+$/, "");
  }

  function isAmount(v) {
    return typeof v === "string" && DIGITS.test(v) && v.length <= 90;
  }

  // a / b in [0, 1] as a Number for drawing; the figures themselves stay exact.
  function ratio(a, b) {
    const big = BigInt(b);
    if (big === 0n) return 0;
    return Number((BigInt(a) * 100000n) / big) / 100000;
  }

  function plural(n, one, many) {
    return n + " " + (n === 1 ? one : many || one + "s");
  }

  // 75 -> "1:15", 3700 -> "1:01:40"
  function clockDuration(seconds) {
    const s = Math.max(0, Math.floor(seconds));
    const h = Math.floor(s / 3600);
    const m = Math.floor((s % 3600) / 60);
    const ss = String(s % 60).padStart(2, "0");
    return h > 0 ? h + ":" + String(m).padStart(2, "0") + ":" + ss : m + ":" + ss;
  }

  function agoText(seconds) {
    const s = Math.max(0, Math.round(seconds));
    if (s < 60) return s + " s ago";
    const m = Math.floor(s / 60);
    if (m < 60) return m + " min ago";
    const h = Math.floor(m / 60);
    if (h < 48) return h + " h " + (m % 60) + " min ago";
    return Math.floor(h / 24) + " days ago";
  }

  const two = (n) => String(n).padStart(2, "0");

  // "2026-12-16 05:30:00" in the browser's zone: the same on every locale,
  // and it sorts.
  function localStamp(d) {
    return d.getFullYear() + "-" + two(d.getMonth() + 1) + "-" + two(d.getDate()) + " " +
      two(d.getHours()) + ":" + two(d.getMinutes()) + ":" + two(d.getSeconds());
  }

  // Fills a <time> element with a Unix time in the browser's zone.
  function setTime(el, unix, style) {
    const d = new Date(unix * 1000);
    const iso = d.toISOString();
    if (el.getAttribute("datetime") === iso) return;
    el.setAttribute("datetime", iso);
    const stamp = localStamp(d);
    el.textContent = style === "time" ? stamp.slice(11) : stamp;
  }

  // el("td", {class: "x", title: t}, "text", child...) builds an element;
  // strings become text nodes.
  function el(tag, attrs, ...children) {
    const isSvg = tag.startsWith("svg:");
    const node = isSvg
      ? document.createElementNS("http://www.w3.org/2000/svg", tag.slice(4))
      : document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v !== undefined && v !== null && v !== false) node.setAttribute(k, String(v));
    }
    for (const c of children) {
      if (c === null || c === undefined || c === false) continue;
      node.append(typeof c === "string" ? document.createTextNode(c) : c);
    }
    return node;
  }

  // One POST to a node route. Resolves to {ok, status, body, error}; never
  // rejects, so one failing route cannot stop the others.
  async function postJSON(url, payload) {
    const ctl = new AbortController();
    const timer = setTimeout(() => ctl.abort(), TIMEOUT_MS);
    try {
      const res = await fetch(url, {
        method: "POST",
        cache: "no-store",
        headers: { "Content-Type": "application/json" },
        body: payload === undefined ? "" : JSON.stringify(payload),
        signal: ctl.signal,
      });
      const text = await res.text();
      let body = null;
      try { body = JSON.parse(text); } catch (e) { body = null; }
      if (body === null || typeof body !== "object" || Array.isArray(body)) {
        const shown = text.length > 300 ? text.slice(0, 300) + "…" : text;
        return { ok: false, status: res.status, body: null, error: "HTTP " + res.status + ": " + (shown || "empty answer") };
      }
      if (!res.ok) {
        const why = typeof body.error === "string" ? body.error : "unexpected answer";
        return { ok: false, status: res.status, body, error: "HTTP " + res.status + ": " + why };
      }
      return { ok: true, status: res.status, body, error: "" };
    } catch (e) {
      const why = e && e.name === "AbortError" ? "no answer within " + TIMEOUT_MS / 1000 + " seconds" : "connection failed";
      return { ok: false, status: 0, body: null, error: why };
    } finally {
      clearTimeout(timer);
    }
  }

  // The header's dot and words sum up two sources: the latest claim
  // (app.js: claim, empty, error, unreachable) and the claim loop's health
  // (health.js: the banner's level). The worse of the two is shown, so a
  // claim received before never keeps the header green beside a red or
  // amber banner.
  const header = { state: "loading", text: "", health: "unknown" };
  let headerShown = "";

  function headerView(h) {
    if (h.state === "unreachable") return { level: "bad", text: h.text };
    if (h.health === "backing-off") return { level: "bad", text: "Claims are failing" };
    if (h.state === "error") return { level: "bad", text: h.text };
    if (h.health === "retrying") return { level: "warn", text: "Retrying a failed claim" };
    if (h.state === "claim") return { level: "ok", text: h.text };
    if (h.state === "empty") return { level: "warn", text: h.text };
    return { level: "none", text: h.text };
  }

  function setHeader(part) {
    Object.assign(header, part);
    const v = headerView(header);
    document.body.dataset.state = header.state;
    document.body.dataset.level = v.level;
    // Only a change is announced, not every poll.
    if (v.text && headerShown !== v.text) {
      headerShown = v.text;
      document.getElementById("state-text").textContent = v.text;
    }
  }

  window.rewardNode = Object.assign(window.rewardNode || {}, {
    DECIMALS, tokenUnits, shortTokens, isAmount, ratio, plural, clockDuration, agoText, localStamp, setTime, el, postJSON,
    headerView, setHeader,
  });
})();
