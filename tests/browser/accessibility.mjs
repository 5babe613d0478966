// axe-core's checks on the page as it stands: every rule axe runs by default,
// best practices included, at each width asked for. The script is handed to
// the page through the debugger, as the page's own Content-Security-Policy
// allows no inline script.
import fs from "node:fs";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const axeSource = fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

function describe(violations) {
  return violations.map((v) => `${v.id} (${v.impact}): ${v.help}\n` +
    v.nodes.slice(0, 5).map((n) => `    ${n.target.join(" ")}: ${n.failureSummary.replace(/\n\s*/g, "; ")}`).join("\n"))
    .join("\n  ");
}

// Runs axe at each viewport in `sizes` and restores the one before. Returns
// the banner's level at the time, so that a caller can tell which states were
// covered; throws on any violation.
export async function checkAccessibility(page, label, sizes) {
  const before = page.viewportSize();
  const health = await page.locator("#health").getAttribute("data-health");
  try {
    for (const size of sizes) {
      await page.setViewportSize(size);
      // Layout settles on the next frame; the chart redraws on resize.
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      if (await page.evaluate(() => typeof window.axe === "undefined")) await page.evaluate(axeSource);
      const violations = await page.evaluate(async () => {
        const r = await window.axe.run(document, { resultTypes: ["violations"] });
        return r.violations.map((v) => ({
          id: v.id, impact: v.impact, help: v.help,
          nodes: v.nodes.map((n) => ({ target: n.target.map(String), failureSummary: n.failureSummary || "" })),
        }));
      });
      if (violations.length) {
        throw new Error(`axe at ${size.width} px, ${label} (banner ${health}):\n  ${describe(violations)}`);
      }
    }
  } finally {
    if (before) await page.setViewportSize(before);
  }
  return health;
}
