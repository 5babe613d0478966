#!/bin/sh
# Soak run: wrk against the status call and the page while the dev validator
# grants a claim every second. Samples the node's resident memory and open
# descriptors every SOAK_SAMPLE_SECONDS and fails when either grows: the
# largest figure of the last third above the largest of the first third by
# more than 10 % (memory) or by more than 8 (descriptors).
#
#   bench/soak.sh [BUILD_DIR]
#   SOAK_SECONDS=600 SOAK_SAMPLE_SECONDS=10 SOAK_CONNECTIONS=8 bench/soak.sh build
#
# The dev validator listens on 127.0.0.1:8000, the node's default endpoint,
# so nothing else may hold that port during the run.
set -eu

BUILD_DIR=$(cd "${1:-build}" && pwd)
DURATION=${SOAK_SECONDS:-600}
SAMPLE=${SOAK_SAMPLE_SECONDS:-10}
CONNS=${SOAK_CONNECTIONS:-8}
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(dirname "$HERE")

for tool in wrk curl python3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "missing: $tool (apt-get install wrk curl)" >&2; exit 1; }
done
[ -x "$BUILD_DIR/reward-node" ] || { echo "no $BUILD_DIR/reward-node: build first" >&2; exit 1; }
VALIDATOR=$BUILD_DIR/dev-validator
[ -x "$VALIDATOR" ] || VALIDATOR=$BUILD_DIR/tools/dev-validator/dev-validator
[ -x "$VALIDATOR" ] || { echo "no dev-validator in $BUILD_DIR: build first" >&2; exit 1; }
if curl -s -o /dev/null --max-time 1 http://127.0.0.1:8000/; then
  echo "127.0.0.1:8000 is in use: the dev validator needs it" >&2
  exit 1
fi

TMP=$(mktemp -d)
PIDS=
cleanup() {
  for p in $PIDS; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT INT TERM

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$TMP/web"
cp -r "$SRC/web/dist" "$TMP/web/dist"

"$VALIDATOR" --listen 127.0.0.1:8000 --next-claim-seconds 1 >"$TMP/validator.log" 2>&1 &
PIDS="$PIDS $!"
i=0
until curl -s -o /dev/null --max-time 1 -X POST http://127.0.0.1:8000/rpc/v1; do
  i=$((i + 1)); [ $i -gt 100 ] && { echo "the dev validator did not start:" >&2; cat "$TMP/validator.log" >&2; exit 1; }
  sleep 0.1
done

# The access log (standard output) would be a line per request: thrown away.
(cd "$TMP" && exec "$BUILD_DIR/reward-node" -b 0x52908400098527886E0F7030069857D2E4169EE7 \
    --web-http "127.0.0.1:$PORT" >/dev/null 2>"$TMP/node.log") &
NODE=$!
PIDS="$PIDS $NODE"
i=0
until curl -s -o /dev/null --max-time 1 -X POST "http://127.0.0.1:$PORT/api/node/status"; do
  i=$((i + 1)); [ $i -gt 100 ] && { echo "the node does not answer on port $PORT" >&2; cat "$TMP/node.log" >&2; exit 1; }
  sleep 0.1
done

cat >"$TMP/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = ""
LUA
wrk -t1 -c"$CONNS" -d"${DURATION}s" -s "$TMP/post.lua" "http://127.0.0.1:$PORT/api/node/status" >"$TMP/wrk-status.txt" 2>&1 &
PIDS="$PIDS $!"
wrk -t1 -c"$CONNS" -d"${DURATION}s" -H "Accept-Encoding: gzip" "http://127.0.0.1:$PORT/" >"$TMP/wrk-page.txt" 2>&1 &
PIDS="$PIDS $!"

echo "seconds rss_kib fds claims"
start=$(date +%s)
: >"$TMP/samples"
while :; do
  now=$(($(date +%s) - start))
  kill -0 "$NODE" 2>/dev/null || { echo "the node died:" >&2; tail -20 "$TMP/node.log" >&2; exit 1; }
  rss=$(awk '/^VmRSS:/{print $2}' "/proc/$NODE/status")
  fds=$(ls "/proc/$NODE/fd" | wc -l)
  claims=$(grep -c "Claim success!" "$TMP/node.log" || true)
  echo "$now $rss $fds $claims" | tee -a "$TMP/samples"
  [ "$now" -ge "$DURATION" ] && break
  sleep "$SAMPLE"
done

summary() {  # name file
  awk -v name="$1" '/^Requests\/sec:/{rps=$2} /requests in/{n=$1} /Non-2xx/{bad=$NF} /Socket errors/{err=$0}
    END{printf "%s: %s requests, %s req/s, non-2xx %s%s\n", name, n, rps, (bad==""?0:bad), (err==""?"":", " err)}' "$2"
}
sleep 2  # wrk prints its summary when its duration ends
summary "status (POST)" "$TMP/wrk-status.txt"
summary "page (GET /, gzip)" "$TMP/wrk-page.txt"

python3 - "$TMP/samples" "$DURATION" <<'PY'
import sys
rows = [tuple(int(x) for x in line.split()) for line in open(sys.argv[1]) if line.strip()]
duration = int(sys.argv[2])
third = max(1, len(rows) // 3)
first, last = rows[:third], rows[-third:]
rss_first, rss_last = max(r[1] for r in first), max(r[1] for r in last)
fd_first, fd_last = max(r[2] for r in first), max(r[2] for r in last)
claims = rows[-1][3]
print(f"memory: first third max {rss_first} KiB, last third max {rss_last} KiB; "
      f"descriptors: first third max {fd_first}, last third max {fd_last}; claims: {claims}")
bad = []
if rss_last > rss_first * 1.10:
    bad.append("resident memory grew")
if fd_last > fd_first + 8:
    bad.append("open descriptors grew")
if claims < duration // 3:
    bad.append(f"only {claims} claims in {duration}s")
if bad:
    print("FAIL: " + "; ".join(bad))
    sys.exit(1)
print("PASS")
PY
