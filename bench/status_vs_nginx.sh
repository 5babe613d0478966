#!/bin/sh
# Requests per second for POST /api/node/status, with and without gzip, from
# the node (a decodable proof in its cache file) and from nginx (one worker)
# serving the node's own answer bytes from a file, in the same run. Prints
# the node's resident memory under that load too.
#
#   bench/status_vs_nginx.sh [BUILD_DIR] [SECONDS]
#
# Each server gets CPU 0 and wrk CPU 1 when taskset is there, and the two
# take turns within each row.
set -eu

HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/nginx_common.sh"

# A cache file with a proof of the usual size: the mint call's bytes in
# hexadecimal, zlib-compressed, in Base64.
python3 - "$TMP/claimResponse-cache.json" <<'PY'
import base64, json, sys, zlib
def word(n):
    return n.to_bytes(32, "big")
sig = bytes(range(65))
call = (bytes.fromhex("b2f8c625") + word(0x52908400098527886E0F7030069857D2E4169EE7) + word(12345 * 10**18)
        + word(42) + word(1) + word(160) + word(len(sig)) + sig + b"\0" * 31)
data = base64.b64encode(zlib.compress(call.hex().encode())).decode()
json.dump({"amount": "12345", "data": data, "nextClaimSeconds": 3600}, open(sys.argv[1], "w"), indent=2)
PY

# No validator listens here, so the claim loop fails and waits between tries;
# the cached claim stays.
NODE_PORT=$(free_port)
(cd "$TMP" && exec $PIN_SERVER "$BUILD_DIR/reward-node" \
    -b 0x52908400098527886E0F7030069857D2E4169EE7 --web-http "127.0.0.1:$NODE_PORT" >/dev/null 2>&1) &
NODE_PID=$!

i=0
until curl -s -o "$TMP/answer" -X POST "http://127.0.0.1:$NODE_PORT/api/node/status"; do
  i=$((i + 1))
  [ $i -gt 100 ] && { echo "the node does not answer on port $NODE_PORT" >&2; exit 1; }
  sleep 0.1
done
grep -q '"PackedData"' "$TMP/answer" || { echo "the node did not decode the cached proof: $(cat "$TMP/answer")" >&2; exit 1; }
mkdir -p "$TMP/root/api/node"
cp "$TMP/answer" "$TMP/root/api/node/status"

NGINX_PORT=$(free_port)
sed -e "s|@ROOT@|$TMP/root|" -e "s|@PORT@|$NGINX_PORT|" -e "s|@TMP@|$TMP|" \
  "$HERE/nginx-status.conf.in" > "$TMP/nginx.conf"
$PIN_SERVER nginx -c "$TMP/nginx.conf" -p "$TMP" >/dev/null 2>&1 &
NGINX_PID=$!
i=0
until curl -s -o "$TMP/got" -X POST "http://127.0.0.1:$NGINX_PORT/api/node/status"; do
  i=$((i + 1))
  [ $i -gt 100 ] && { echo "nginx does not answer on port $NGINX_PORT" >&2; exit 1; }
  sleep 0.1
done
cmp -s "$TMP/got" "$TMP/answer" || { echo "nginx serves other bytes than the node" >&2; exit 1; }
curl -s --compressed -o "$TMP/got" -X POST "http://127.0.0.1:$NGINX_PORT/api/node/status"
cmp -s "$TMP/got" "$TMP/answer" || { echo "nginx serves other compressed bytes" >&2; exit 1; }
curl -s --compressed -o "$TMP/got" -X POST "http://127.0.0.1:$NODE_PORT/api/node/status"
cmp -s "$TMP/got" "$TMP/answer" || { echo "the node's compressed answer decodes to other bytes" >&2; exit 1; }

printf 'wrk.method = "POST"\n' > "$TMP/post.lua"

compare() {  # gzip: what wrk_compare prints
  hdr="X-Bench: plain"
  [ "$1" = yes ] && hdr="Accept-Encoding: gzip"
  wrk_compare "$NODE_PID" "http://127.0.0.1:$NODE_PORT/api/node/status" \
    "$NGINX_PID" "http://127.0.0.1:$NGINX_PORT/api/node/status" -s "$TMP/post.lua" -H "$hdr"
}

rss_kib() { awk '/^VmRSS:/{print $2}' "/proc/$1/status"; }
node_pid=$(pgrep -P "$NODE_PID" reward-node 2>/dev/null || echo "$NODE_PID")
[ -r "/proc/$node_pid/status" ] || node_pid=$NODE_PID
idle=$(rss_kib "$node_pid")

# The last three columns are the ones bench/run-all.sh reads.
printf '| call | gzip | node CPU µs/req | nginx CPU µs/req | wrk CPU %% (node / nginx) | node req/s | nginx req/s | node / nginx |\n'
printf '|---|---|---:|---:|---:|---:|---:|---:|\n'
peak=$idle
for gz in no yes; do
  set -- $(compare $gz)
  n=$1 ncpu=$2 x=$3 xcpu=$4 nbusy=$5 xbusy=$6
  now=$(rss_kib "$node_pid")
  [ "$now" -gt "$peak" ] && peak=$now
  printf '| POST /api/node/status | %s | %s | %s | %s / %s | %s | %s | %s |\n' "$gz" "$ncpu" "$xcpu" "$nbusy" "$xbusy" \
    "$n" "$x" "$(ratio "$n" "$x")"
done
hwm=$(awk '/^VmHWM:/{print $2}' "/proc/$node_pid/status")
printf '\nnode RSS: %s KiB idle, %s KiB after load, peak %s KiB (%d connections)\n' "$idle" "$peak" "$hwm" "$CONNS"
