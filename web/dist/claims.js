// The recent claims, newest first, a page at a time, from
// POST /api/node/claims. The first page follows new claims; an older page
// stays as it is until the operator moves.
"use strict";

(function () {
  const R = window.rewardNode;
  const $ = (id) => document.getElementById(id);

  // ?rows=N sets the page size (1 to 500); 20 by default.
  function pageSize() {
    const n = Number(new URLSearchParams(location.search).get("rows"));
    return Number.isInteger(n) && n >= 1 && n <= 500 ? n : 20;
  }
  const LIMIT = pageSize();

  // The "before" of every page from the newest to the one shown.
  const befores = [0];

  function problemWith(b) {
    if (!Array.isArray(b.claims)) return "no claims in the answer";
    if (typeof b.nextBefore !== "number") return "no nextBefore in the answer";
    return "";
  }

  function checkCell(c) {
    if (c.checked === true) {
      return R.el("td", { class: "check ok", "data-label": "Check" },
        R.el("span", {}, R.el("span", { "aria-hidden": "true" }, "✓ "), "checked"));
    }
    const reason = typeof c.reason === "string" && c.reason !== "" ? c.reason : "not checked";
    return R.el("td", { class: "check bad", "data-label": "Check" },
      R.el("span", {}, R.el("span", { "aria-hidden": "true" }, "✗ "), R.el("span", { class: "reason" }, reason)));
  }

  // The full address is in the tooltip and the CSV; the table shows its ends.
  function recipientCode(r) {
    const text = typeof r === "string" ? r : "";
    const short = text.length > 16 ? text.slice(0, 8) + "…" + text.slice(-6) : text;
    return R.el("code", { class: "mono", title: text, "data-full": text }, short);
  }

  function row(c) {
    const time = R.el("time");
    if (typeof c.time === "number") R.setTime(time, c.time);
    const amount = R.isAmount(c.amount) ? c.amount : "";
    const proofAmount = R.isAmount(c.proofAmount) ? c.proofAmount : "";
    return R.el("tr", { "data-rowid": typeof c.rowid === "number" ? c.rowid : "" },
      R.el("td", { class: "time", "data-label": "Time" }, time),
      R.el("td", { class: "num", "data-label": "Id" }, String(c.id ?? "")),
      R.el("td", {
        class: "num amount", "data-label": "Amount",
        title: amount ? amount + " in the smallest unit" + (proofAmount && proofAmount !== amount ? "; the proof says " + proofAmount : "") : "",
      }, amount ? R.tokenUnits(amount) : "?"),
      R.el("td", { "data-label": "Recipient" }, recipientCode(c.recipient)),
      checkCell(c));
  }

  function render(b) {
    const rows = b.claims.filter((c) => c && typeof c === "object").map(row);
    $("claims-body").replaceChildren(...rows);
    $("claims-none").hidden = rows.length > 0 || befores.length > 1;
    const page = befores.length;
    $("claims-page").textContent = "Page " + page;
    $("claims-newer").disabled = page === 1;
    $("claims-older").disabled = !(b.nextBefore > 0);
    $("claims-older").dataset.before = String(b.nextBefore);
  }

  let seq = 0;
  async function load() {
    const mine = ++seq;
    const r = await R.postJSON("/api/node/claims", { before: befores[befores.length - 1], limit: LIMIT });
    if (mine !== seq) return; // a later request owns the table
    const why = r.ok ? problemWith(r.body) : r.error;
    $("claims-error").hidden = why === "";
    $("claims-error-text").textContent = why;
    $("claims").dataset.loaded = why === "" ? "yes" : "no";
    if (why === "") render(r.body);
  }

  $("claims-older").addEventListener("click", () => {
    const next = Number($("claims-older").dataset.before);
    if (!(next > 0)) return;
    befores.push(next);
    load();
  });
  $("claims-newer").addEventListener("click", () => {
    if (befores.length > 1) befores.pop();
    load();
  });
  // New claims arrive with the node's attempts; the timer covers a node
  // whose health cannot be read.
  const onFirstPage = () => { if (befores.length === 1 && !document.hidden) load(); };
  document.addEventListener("rewardnode:attempt", onFirstPage);
  setInterval(onFirstPage, 60000);
  load();
})();
