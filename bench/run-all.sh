#!/bin/sh
# Every benchmark of the project in one table:
# - each Google Benchmark program in BUILD_DIR/bench (a benchmark named
#   BM_Floor_* is the floor the other benchmarks of its program are set
#   against);
# - each bench/*_vs_nginx.sh script, when nginx and wrk are installed (their
#   rows: the case columns, then the node's figure, nginx's figure, the ratio);
# - the node's resident memory idle and under wrk load on the status call
#   and the page;
# - the time from starting the node to its first answered request.
#
#   bench/run-all.sh [BUILD_DIR]
#   BENCH_SECONDS=5 bench/run-all.sh build     (seconds per wrk run)
#   LEDGER_ROWS=100000 bench/run-all.sh build  (claims in the big ledger; 0 skips it)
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

# --- memory and start-up time of the node itself
note "measuring the node's memory and start-up time"
python3 - "$BUILD_DIR/reward-node" "$SRC/web/dist" "$SECS" >>"$ROWS" <<'PY'
import os, shutil, signal, socket, statistics, subprocess, sys, tempfile, time

binary, dist, secs = sys.argv[1], sys.argv[2], int(sys.argv[3])
work = tempfile.mkdtemp(prefix="rn-bench-")
shutil.copytree(dist, os.path.join(work, "web", "dist"))

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port

REQUEST = b"POST /api/node/status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"

def answered(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            s.sendall(REQUEST)
            return s.recv(16).startswith(b"HTTP/1.1 200")
    except OSError:
        return False

def start(port):
    # The claim loop's failures (no validator here) go to standard error.
    return subprocess.Popen([binary, "-b", "0x52908400098527886E0F7030069857D2E4169EE7",
                             "--web-http", f"127.0.0.1:{port}"], cwd=work,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

def rss(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0

def stop(p):
    p.send_signal(signal.SIGKILL)
    p.wait()

# Time to the first answer: the process starts, loads the cache, listens.
times = []
for _ in range(20):
    port = free_port()
    t0 = time.monotonic()
    p = start(port)
    while not answered(port):
        if p.poll() is not None or time.monotonic() - t0 > 10:
            break
        time.sleep(0.001)
    else:
        times.append((time.monotonic() - t0) * 1000)
    stop(p)
if times:
    print(f"node\tstart to first answered request (median of {len(times)} starts)\t"
          f"{statistics.median(times):.1f} ms\tmin {min(times):.1f} ms, max {max(times):.1f} ms\t")
else:
    print("node\tstart to first answered request\tno answer\t\t")

# Memory idle, then under load from two wrk runs at once.
port = free_port()
p = start(port)
t0 = time.monotonic()
while not answered(port) and time.monotonic() - t0 < 10:
    time.sleep(0.01)
time.sleep(1)
idle = rss(p.pid)
print(f"node\tresident memory, idle\t{idle} KiB\t\t")
if shutil.which("wrk"):
    lua = os.path.join(work, "post.lua")
    open(lua, "w").write('wrk.method = "POST"\n')
    loads = [subprocess.Popen(["wrk", "-t1", "-c16", f"-d{secs}s", "-s", lua,
                               f"http://127.0.0.1:{port}/api/node/status"], stdout=subprocess.DEVNULL),
             subprocess.Popen(["wrk", "-t1", "-c16", f"-d{secs}s", "-H", "Accept-Encoding: gzip",
                               f"http://127.0.0.1:{port}/"], stdout=subprocess.DEVNULL)]
    peak = idle
    while any(l.poll() is None for l in loads):
        peak = max(peak, rss(p.pid))
        time.sleep(0.1)
    print(f"node\tresident memory, peak under wrk (32 connections, status and page)\t{peak} KiB\t\t")
stop(p)
shutil.rmtree(work, ignore_errors=True)
PY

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
