#!/bin/sh
# Runs the status page test in headless Chromium. Exits 77 (CTest: skipped)
# only when Node.js or Chromium is not installed.
set -eu
cd "$(dirname "$0")"

node_bin=$(command -v node || command -v nodejs || true)
if [ -z "$node_bin" ]; then
  echo "browser test skipped: Node.js is not installed (scripts/setup --browser installs it)"
  exit 77
fi
chromium_bin=${RN_CHROMIUM:-$(command -v chromium || command -v chromium-browser || true)}
if [ -z "$chromium_bin" ]; then
  echo "browser test skipped: Chromium is not installed (scripts/setup --browser installs it)"
  exit 77
fi
for package in playwright-core axe-core; do
  if [ ! -f "node_modules/$package/package.json" ]; then
    echo "browser test: $package is missing in tests/browser/node_modules; run scripts/setup --browser" >&2
    exit 1
  fi
done
RN_CHROMIUM=$chromium_bin exec "$node_bin" status_page.mjs
