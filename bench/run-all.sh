#!/bin/sh
# Every benchmark of the project in one table:
# - each Google Benchmark program in BUILD_DIR/bench (a benchmark named
#   BM_Floor_* is the floor the other benchmarks of its program are set
#   against);
# - each bench/*_vs_nginx.sh script, when nginx and wrk are installed (their
#   rows: the case columns, then the node's figure, nginx's figure, the ratio);
# - the node's resident memory idle after a claim and under wrk load on the
#   status call and the page, and the time from exec to its first answered
#   request: for the build's program and the static one (dist/).
#
#   bench/run-all.sh [BUILD_DIR]
#   BENCH_SECONDS=5 bench/run-all.sh build     (seconds per wrk run)
#   LEDGER_ROWS=100000 bench/run-all.sh build  (claims in the big ledger; 0 skips it)
# - what one stored claim costs the storage (bytes written, syncs), on ext4;
# - the power-cut test's full run (POWERCUT_CUTS cuts, 1000 by default; 0
#   skips it), with the cuts that landed in each phase.
set -eu

BUILD_DIR=$(cd "${1:-build}" && pwd)
SECS=${BENCH_SECONDS:-5}
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(dirname "$HERE")
PATH=$PATH:/usr/sbin

[ -x "$BUILD_DIR/reward-node" ] || { echo "no $BUILD_DIR/reward-node: build first" >&2; exit 1; }
command -v python3 >/dev/null 2>&1 || { echo "missing: python3" >&2; exit 1; }

TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT INT TERM
ROWS=$TMP/rows  # tab-separated: group, case, value, reference, ratio
: >"$ROWS"
note() { echo "$*" >&2; }

# --- Google Benchmark programs
found=0
for prog in "$BUILD_DIR"/bench/*_bench; do
  [ -x "$prog" ] || continue
  found=1
  note "running $(basename "$prog")"
  "$prog" --benchmark_format=json --benchmark_min_time=0.5 >"$TMP/gb.json" 2>/dev/null ||
    { note "$(basename "$prog") failed"; continue; }
  python3 - "$TMP/gb.json" "$(basename "$prog")" >>"$ROWS" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
prog = sys.argv[2]
unit = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
runs = [b for b in data["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
ns = {b["name"]: b["real_time"] * unit[b.get("time_unit", "ns")] for b in runs}
floors = [n for n in ns if n.startswith("BM_Floor_")]
def fmt(t):
    return "%.0f ns" % t if t < 1e4 else "%.1f us" % (t / 1e3) if t < 1e7 else "%.1f ms" % (t / 1e6)
for name, t in ns.items():
    if name in floors:
        continue
    if len(floors) == 1:
        f = ns[floors[0]]
        print(f"{prog}\t{name} (floor: {floors[0]})\t{fmt(t)}\t{fmt(f)}\t{t / f:.2f}")
    else:
        print(f"{prog}\t{name}\t{fmt(t)}\t\t")
PY
done
[ $found = 1 ] || note "no Google Benchmark programs in $BUILD_DIR/bench (configured with REWARD_NODE_BENCH=OFF?)"

# --- the scripts against nginx
if command -v nginx >/dev/null 2>&1 && command -v wrk >/dev/null 2>&1; then
  for script in "$HERE"/*_vs_nginx.sh; do
    [ -f "$script" ] || continue
    name=$(basename "$script" .sh)
    note "running $name"
    if ! sh "$script" "$BUILD_DIR" "$SECS" >"$TMP/out.md" 2>"$TMP/err"; then
      printf '%s\tfailed: %s\t\t\t\n' "$name" "$(tail -1 "$TMP/err")" >>"$ROWS"
      continue
    fi
    # Table rows of the script without its header and rule: the last three
    # cells are the node's figure, nginx's figure and their ratio.
    # Other columns join the case text, a CPU column with its heading.
    awk -F'|' -v name="$name" 'NR == 1 { for (i = 2; i < NF; i++) { h[i] = $i; gsub(/^ +| +$/, "", h[i]) } }
      NR > 2 && /^\|/ {
        n = NF - 1; c = ""
        for (i = 2; i <= n - 3; i++) {
          gsub(/^ +| +$/, "", $i)
          c = c (c == "" ? "" : ", ") (h[i] ~ /CPU/ ? h[i] " " : "") $i
        }
        for (i = n - 2; i <= n; i++) gsub(/^ +| +$/, "", $i)
        printf "%s\t%s\t%s req/s\t%s req/s (nginx)\t%s\n", name, c, $(n-2), $(n-1), $n; next }
      !/^\|/ && NF { printf "%s\t%s\t\t\t\n", name, $0 }' "$TMP/out.md" >>"$ROWS"
  done
else
  note "nginx or wrk missing: no comparison against nginx (apt-get install nginx-light wrk)"
fi

# --- the claim ledger: the node with a big ledger beside one with an empty
# ledger (LEDGER_ROWS rows, a million by default; 0 skips it)
LEDGER_ROWS=${LEDGER_ROWS:-1000000}
if [ "$LEDGER_ROWS" -gt 0 ]; then
  note "filling a ledger of $LEDGER_ROWS claims and measuring the node against it"
  python3 "$HERE/ledger_memory.py" "$BUILD_DIR" --rows "$LEDGER_ROWS" >>"$ROWS" ||
    printf 'ledger\tfailed\t\t\t\n' >>"$ROWS"
fi

# --- the storage a claim costs: bytes and syncs per claim on ext4 (root)
note "measuring the bytes and syncs of 100 claims on an ext4 image"
python3 "$HERE/storage_per_claim.py" "$BUILD_DIR" --table >>"$ROWS" ||
  printf 'storage per claim\tfailed\t\t\t\n' >>"$ROWS"
# Over a thousand, the log's checkpoints into the file are counted too.
python3 "$HERE/storage_per_claim.py" "$BUILD_DIR" --claims 1000 >>"$ROWS" ||
  printf 'storage per claim\tfailed\t\t\t\n' >>"$ROWS"

# --- power cuts, many more than make test's run; its rows are the cuts per
# phase, and a failure names the cut that found it
POWERCUT_CUTS=${POWERCUT_CUTS:-1000}
if [ "$POWERCUT_CUTS" -gt 0 ]; then
  note "cutting the power $POWERCUT_CUTS times"
  rc=0
  RN_BUILD_DIR=$BUILD_DIR python3 "$SRC/tests/powercut/powercut.py" --cuts "$POWERCUT_CUTS" >"$TMP/powercut.txt" 2>&1 || rc=$?
  awk -v rc=$rc '
    /^ *[0-9]+  / { n = $1; sub(/^ *[0-9]+  /, ""); printf "power cuts\t%s\t%s cuts\t\t\n", $0, n; next }
    /cuts in [0-9]+s/ { printf "power cuts\t%s\t%s\t\t\n", $0, rc == 0 ? "passed" : (rc == 77 ? "skipped" : "FAILED"); next }
    /^  how: / { sub(/^  how: /, ""); printf "power cuts\thow the cuts fell (torn: inside a write)\t%s\t\t\n", $0; next }
    /^(FAILED|power-cut test skipped)/ { printf "power cuts\t%s\t\t\t\n", substr($0, 1, 300) }' "$TMP/powercut.txt" >>"$ROWS"
fi

# --- memory and start-up time of the node itself: the build's program, and
# the static amd64 program of `scripts/dist amd64` when it was built (the one
# a device runs)
for program in "$BUILD_DIR/reward-node" "$SRC/dist/reward-node-linux-amd64"; do
  [ -x "$program" ] || continue
  label=build
  case "$program" in */dist/*) label=static ;; esac
  note "measuring the memory and start-up time of $program"
  python3 "$HERE/node_footprint.py" "$program" "$BUILD_DIR/dev-validator" "$SRC/web/dist" "$SECS" "$label" >>"$ROWS" ||
    printf 'node (%s)\tfailed\t\t\t\n' "$label" >>"$ROWS"
done

python3 - "$ROWS" <<'PY'
import sys
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1]) if line.strip()]
head = ["group", "benchmark", "figure", "reference", "ratio"]
rows = [r + [""] * (5 - len(r)) for r in rows]
print("| " + " | ".join(head) + " |")
print("|---|---|---:|---:|---:|")
for r in rows:
    print("| " + " | ".join(r[:5]) + " |")
PY
