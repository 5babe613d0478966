#!/bin/sh
# Runs one Prometheus test: "rules" (promtool over the alert rules) or
# "scrape" (Prometheus scraping the node). Exits 77 (CTest: skipped) only
# when Debian's prometheus, which brings promtool, is not installed.
set -eu
cd "$(dirname "$0")"

if ! command -v prometheus >/dev/null || ! command -v promtool >/dev/null; then
  echo "prometheus test skipped: prometheus is not installed (scripts/setup --prometheus installs it)"
  exit 77
fi
case "${1:-}" in
  rules)
    promtool check rules ../../packaging/prometheus/reward-node.rules.yml
    exec promtool test rules rules_test.yml ;;
  scrape)
    # A network namespace of its own, when one can be made, keeps its
    # loopback ports away from every other test.
    if [ -z "${RN_NETNS:-}" ] && unshare -n true 2>/dev/null; then
      exec unshare -n sh -c 'ip link set lo up && RN_NETNS=1 exec sh "$0" scrape' "$0"
    fi
    exec python3 -m unittest -v test_scrape ;;
  *) echo "usage: run.sh rules|scrape" >&2; exit 2 ;;
esac
