// Earnings: the totals and a bar chart of the last 30 days, from
// POST /api/node/earnings. The chart is plain SVG drawn here, sized to its
// box; every bar's tooltip carries the exact figure in the smallest unit.
"use strict";

(function () {
  const R = window.rewardNode;
  const DAYS = 30;
  const REFRESH_MS = 60000;  // the day rolls over even when nothing is claimed
  const HEIGHT = 180;
  const TOP = 24;            // room for the scale label
  const BOTTOM = 22;         // room for the dates
  const $ = (id) => document.getElementById(id);

  // Checks an answer's shape; returns an error text or "".
  function problemWith(b) {
    if (!Array.isArray(b.days) || b.days.length === 0) return "no days in the answer";
    for (const d of b.days) {
      if (!d || typeof d.date !== "string" || !R.isAmount(d.amount) || typeof d.claims !== "number") {
        return "a day the page cannot read: " + JSON.stringify(d).slice(0, 120);
      }
    }
    for (const k of ["today", "last7Days", "thisMonth", "allTime"]) {
      if (!R.isAmount(b[k])) return k + " is not an amount";
    }
    return "";
  }

  function amountTitle(amount) {
    return amount + " in the smallest unit (10^-18 token)";
  }

  function showTotal(id, amount) {
    const e = $(id);
    e.textContent = R.tokenUnits(amount);
    e.title = amountTitle(amount);
    e.dataset.amount = amount;
  }

  function dayTitle(d) {
    return d.date + ": " + R.tokenUnits(d.amount) + " tokens, " + R.plural(d.claims, "claim") +
      "\n" + amountTitle(d.amount);
  }

  // "2026-12-16" -> "12-16"
  const shortDate = (s) => (/^\d{4}-\d\d-\d\d$/.test(s) ? s.slice(5) : s);

  function drawChart(days) {
    const box = $("chart");
    const width = Math.max(200, Math.floor(box.clientWidth));
    const plotH = HEIGHT - TOP - BOTTOM;
    let max = 0n;
    for (const d of days) if (BigInt(d.amount) > max) max = BigInt(d.amount);
    const slot = width / days.length;
    const barW = Math.max(1, slot * 0.7);

    const svg = R.el("svg:svg", {
      viewBox: "0 0 " + width + " " + HEIGHT, width, height: HEIGHT, role: "img",
      "aria-labelledby": "chart-desc", class: "chart-svg",
    });
    svg.append(R.el("svg:desc", { id: "chart-desc" },
      "Tokens earned per day, " + days[0].date + " to " + days[days.length - 1].date +
      "; the largest day is " + R.tokenUnits(max.toString()) + " tokens."));
    // Scale: the top line is the largest day.
    svg.append(R.el("svg:line", { class: "grid", x1: 0, x2: width, y1: TOP, y2: TOP }));
    svg.append(R.el("svg:text", { class: "scale", x: 2, y: TOP - 6 },
      max === 0n ? "no earnings yet" : "max " + R.shortTokens(max.toString()) + " tokens/day"));
    svg.append(R.el("svg:line", { class: "axis", x1: 0, x2: width, y1: TOP + plotH, y2: TOP + plotH }));

    days.forEach((d, i) => {
      const x = i * slot;
      const share = R.ratio(d.amount, max.toString());
      let h = share * plotH;
      if (d.amount !== "0" && /[1-9]/.test(d.amount) && h < 1) h = 1; // a small day still shows
      const g = R.el("svg:g", { class: "day", "data-date": d.date, "data-amount": d.amount },
        R.el("svg:title", {}, dayTitle(d)),
        R.el("svg:rect", { class: "hit", x: x.toFixed(2), y: TOP, width: slot.toFixed(2), height: plotH }),
        R.el("svg:rect", {
          class: "bar", x: (x + (slot - barW) / 2).toFixed(2), y: (TOP + plotH - h).toFixed(2),
          width: barW.toFixed(2), height: h.toFixed(2),
        }));
      svg.append(g);
    });

    // Dates under the first, middle and last bar.
    const labels = [[0, "start"], [Math.floor(days.length / 2), "middle"], [days.length - 1, "end"]];
    for (const [i, anchor] of labels) {
      if (days.length < 3 && anchor === "middle") continue;
      const x = anchor === "start" ? 0 : anchor === "end" ? width : (i + 0.5) * slot;
      const text = i === days.length - 1 ? "today" : shortDate(days[i].date);
      svg.append(R.el("svg:text", { class: "date", x: x.toFixed(2), y: HEIGHT - 6, "text-anchor": anchor }, text));
    }
    box.replaceChildren(svg);
  }

  function fillDayTable(days) {
    const rows = days.slice().reverse().map((d) => R.el("tr", {},
      R.el("td", {}, d.date),
      R.el("td", { class: "num", title: amountTitle(d.amount) }, R.tokenUnits(d.amount)),
      R.el("td", { class: "num" }, String(d.claims))));
    $("days-body").replaceChildren(...rows);
  }

  let lastDays = null;

  function render(b) {
    showTotal("total-today", b.today);
    showTotal("total-7", b.last7Days);
    showTotal("total-month", b.thisMonth);
    showTotal("total-all", b.allTime);
    const claims = typeof b.claims === "number" ? b.claims : 0;
    const unchecked = typeof b.unchecked === "number" ? b.unchecked : 0;
    $("total-claims").textContent = String(claims);
    $("total-unchecked").textContent = String(unchecked);
    $("unchecked-box").dataset.unchecked = String(unchecked);
    lastDays = b.days;
    drawChart(b.days);
    fillDayTable(b.days);
  }

  // One request at a time; a call while one runs asks for another after it.
  let busy = false;
  let again = false;
  async function load() {
    if (busy) { again = true; return; }
    busy = true;
    try {
      const r = await R.postJSON("/api/node/earnings", { days: DAYS });
      const why = r.ok ? problemWith(r.body) : r.error;
      $("earnings-error").hidden = why === "";
      $("earnings-error-text").textContent = why;
      $("earnings").dataset.loaded = why === "" ? "yes" : (lastDays ? "stale" : "no");
      if (why === "") render(r.body);
    } finally {
      busy = false;
      if (again) { again = false; load(); }
    }
  }

  document.addEventListener("rewardnode:attempt", load);
  setInterval(() => { if (!document.hidden) load(); }, REFRESH_MS);
  if (window.ResizeObserver) {
    let lastWidth = 0;
    new ResizeObserver(() => {
      const w = Math.floor($("chart").clientWidth);
      if (lastDays && w !== lastWidth) { lastWidth = w; drawChart(lastDays); }
    }).observe($("chart"));
  }
  load();
})();
