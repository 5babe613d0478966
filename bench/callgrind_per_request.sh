#!/bin/sh
# Instructions the node executes per answer, counted by callgrind while wrk
# keeps 32 connections busy: the status call (gzip), a 16 KiB page and a
# 200 KiB script (gzip, from the kept compressed copy) and the page without
# gzip. Unlike requests per second, the count hardly moves when other work
# shares the machine, so two builds can be compared on a busy one.
#
#   bench/callgrind_per_request.sh [BUILD_DIR] [SECONDS]
#
# The figure is the whole process's instruction count over the requests wrk
# finished, the claim loop's idle retries included (a few thousand
# instructions in all).
set -eu

HERE=$(cd "$(dirname "$0")" && pwd)
BUILD_DIR=$(cd "${1:-build}" && pwd)
SECONDS_EACH=${2:-3}
CONNS=${RN_BENCH_CONNECTIONS:-32}
for tool in valgrind callgrind_control wrk curl python3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "missing: $tool (apt-get install valgrind wrk curl)" >&2; exit 1; }
done

TMP=$(mktemp -d)
NODE_PID=
cleanup() {
  [ -n "$NODE_PID" ] && kill "$NODE_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'cleanup; exit 1' HUP INT PIPE TERM

mkdir -p "$TMP/web/dist"
python3 - "$TMP" <<'PY'
import base64, json, random, sys, zlib
root = sys.argv[1]
rnd = random.Random(7)
words = ["claim", "amount", "proof", "node", "status", "reward", "wallet", "address", "validator", "render"]
def text(size, line):
    out, n = [], 0
    while n < size:
        s = line(rnd)
        out.append(s)
        n += len(s)
    return "".join(out)[:size]
open(root + "/web/dist/index.html", "w").write(text(16 * 1024, lambda r: '<div class="%s">%s %d</div>\n' % (
    r.choice(words), " ".join(r.choice(words) for _ in range(6)), r.randrange(100000))))
open(root + "/web/dist/app.js", "w").write(text(200 * 1024, lambda r: "  const %s%d = %s(%d, \"%s\");\n" % (
    r.choice(words), r.randrange(1000), r.choice(words), r.randrange(1 << 20), r.choice(words))))
def word(n):
    return n.to_bytes(32, "big")
sig = bytes(range(65))
call = (bytes.fromhex("b2f8c625") + word(0x52908400098527886E0F7030069857D2E4169EE7) + word(12345 * 10**18)
        + word(42) + word(1) + word(160) + word(len(sig)) + sig + b"\0" * 31)
data = base64.b64encode(zlib.compress(call.hex().encode())).decode()
json.dump({"amount": "12345", "data": data, "nextClaimSeconds": 3600},
          open(root + "/claimResponse-cache.json", "w"), indent=2)
PY
printf 'wrk.method = "POST"\n' > "$TMP/post.lua"

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# Each kept dump names its functions in full: by default a later dump only
# refers to names given in an earlier one, which callgrind_annotate cannot
# follow.
KEEP_OPTS=
[ -n "${RN_CALLGRIND_KEEP:-}" ] && KEEP_OPTS="--compress-strings=no --compress-pos=no"
(cd "$TMP" && exec valgrind --tool=callgrind $KEEP_OPTS --callgrind-out-file="$TMP/cg.%p" \
    "$BUILD_DIR/reward-node" -b 0x52908400098527886E0F7030069857D2E4169EE7 --web-http "127.0.0.1:$PORT" \
    >/dev/null 2>"$TMP/valgrind.log") &
NODE_PID=$!
i=0
until curl -s -o /dev/null "http://127.0.0.1:$PORT/"; do
  i=$((i + 1))
  [ $i -gt 300 ] && { echo "the node does not answer on port $PORT" >&2; cat "$TMP/valgrind.log" >&2; exit 1; }
  sleep 0.1
done

# The instructions counted since the last zeroing, from a fresh dump; the
# dump is kept as RN_CALLGRIND_KEEP/N.out (for callgrind_annotate) when that
# directory is given.
case_number=0
dump_total() {
  rm -f "$TMP"/cg.*.[0-9]*
  callgrind_control -d "$NODE_PID" >/dev/null 2>&1
  [ -n "${RN_CALLGRIND_KEEP:-}" ] && cat "$TMP"/cg.*.[0-9]* > "$RN_CALLGRIND_KEEP/$case_number.out"
  cat "$TMP"/cg.*.[0-9]* | awk '/^summary:/{s += $2} END{print s + 0}'
}

printf '| request | instructions/req | requests |\n|---|---:|---:|\n'
measure() {  # label path [wrk options...]
  label=$1 url="http://127.0.0.1:$PORT$2"
  shift 2
  # Warm: the kept gzip copy (made by the first answer alone), the open-file
  # cache, the pools.
  wrk -t1 -c1 -d1s --timeout 20s "$@" "$url" >/dev/null
  wrk -t1 -c"$CONNS" -d1s --timeout 20s "$@" "$url" >/dev/null
  callgrind_control -z "$NODE_PID" >/dev/null 2>&1
  case_number=$((case_number + 1))
  n=$(wrk -t1 -c"$CONNS" -d"${SECONDS_EACH}s" --timeout 20s "$@" "$url" | awk '/^ *[0-9]+ requests in/{print $1}')
  total=$(dump_total)
  printf '| %s | %s | %s |\n' "$label" "$(python3 -c "print(round($total / $n))")" "$n"
}
measure "POST /api/node/status, gzip" /api/node/status -s "$TMP/post.lua" -H "Accept-Encoding: gzip"
measure "POST /api/node/status" /api/node/status -s "$TMP/post.lua" -H "X-Bench: plain"
measure "/ (16 KiB), gzip" / -H "Accept-Encoding: gzip"
measure "/ (16 KiB)" / -H "X-Bench: plain"
measure "/app.js (200 KiB), gzip" /app.js -H "Accept-Encoding: gzip"
measure "/app.js (200 KiB)" /app.js -H "X-Bench: plain"
