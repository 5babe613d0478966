#!/bin/sh
# Requests per second for two static files, with and without gzip, from the
# node and from nginx (one worker) in the same run. Each file asked for with
# gzip is compared twice: with nginx compressing it (gzip on, level 6) and
# with nginx sending a copy compressed ahead of time (gzip_static, the copy
# made with gzip -6 -n), its fastest way. A third comparison is a control:
# nginx sends the same copies padded (a gzip comment that decompresses to
# nothing) so that its answer has exactly as many bytes as the node's. When
# wrk's own CPU is what limits both servers, a gap that closes there comes
# from the client's cost per byte, not from the server.
#
#   bench/static_vs_nginx.sh [BUILD_DIR] [SECONDS]
#
# Each server gets CPU 0 and wrk CPU 1 when taskset is there, so the two
# servers meet the same load, and the two take turns within each row.
# RN_STATIC_SERVER, when set, is a command that serves web/dist from its
# working directory on the address given as its last argument, used instead
# of the node.
set -eu

HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/nginx_common.sh"

# Text that compresses about as well as real page files: varied lines, no
# long runs of one byte.
mkdir -p "$TMP/web/dist"
python3 - "$TMP/web/dist" <<'PY'
import random, sys
root = sys.argv[1]
rnd = random.Random(7)
words = ["claim", "amount", "proof", "node", "status", "reward", "wallet", "address", "validator", "render",
         "button", "copy", "value", "element", "function", "return", "const", "let", "if", "else"]
def text(size, line):
    out = []
    n = 0
    while n < size:
        s = line(rnd)
        out.append(s)
        n += len(s)
    return "".join(out)[:size]
html = text(16 * 1024, lambda r: '<div class="%s">%s %d</div>\n' % (r.choice(words), " ".join(r.choice(words) for _ in range(6)), r.randrange(100000)))
js = text(200 * 1024, lambda r: "  const %s%d = %s(%d, \"%s\");\n" % (r.choice(words), r.randrange(1000), r.choice(words), r.randrange(1 << 20), r.choice(words)))
open(root + "/index.html", "w").write(html)
open(root + "/app.js", "w").write(js)
PY
# nginx's gzip_static serves file.gz in place of file; the node never asks
# for those.
gzip -6 -n -k "$TMP/web/dist/index.html" "$TMP/web/dist/app.js"
# The control's files; their padded .gz copies are made once the node's
# answers can be measured.
mkdir -p "$TMP/web/sized"
cp -p "$TMP/web/dist/index.html" "$TMP/web/dist/app.js" "$TMP/web/sized/"

NODE_PORT=$(free_port)
if [ -n "${RN_STATIC_SERVER:-}" ]; then
  (cd "$TMP" && exec $PIN_SERVER $RN_STATIC_SERVER "127.0.0.1:$NODE_PORT" >/dev/null 2>&1) &
else
  (cd "$TMP" && exec $PIN_SERVER "$BUILD_DIR/reward-node" \
      -b 0x52908400098527886E0F7030069857D2E4169EE7 --web-http "127.0.0.1:$NODE_PORT" >/dev/null 2>&1) &
fi
NODE_PID=$!

NGINX_PORT=$(free_port)
NGINX_STATIC_PORT=$(free_port)
NGINX_SIZED_PORT=$(free_port)
sed -e "s|@ROOT@|$TMP/web/dist|" -e "s|@PORT@|$NGINX_PORT|" -e "s|@STATIC_PORT@|$NGINX_STATIC_PORT|" -e "s|@TMP@|$TMP|" \
  -e "s|@SIZED_ROOT@|$TMP/web/sized|" -e "s|@SIZED_PORT@|$NGINX_SIZED_PORT|" \
  "$HERE/nginx-static.conf.in" > "$TMP/nginx.conf"
$PIN_SERVER nginx -c "$TMP/nginx.conf" -p "$TMP" >/dev/null 2>&1 &
NGINX_PID=$!

wait_port() {
  i=0
  until curl -s -o /dev/null "http://127.0.0.1:$1/"; do
    i=$((i + 1))
    [ $i -gt 100 ] && { echo "nothing answers on port $1" >&2; exit 1; }
    sleep 0.1
  done
}
wait_port "$NODE_PORT"
wait_port "$NGINX_PORT"
wait_port "$NGINX_STATIC_PORT"
wait_port "$NGINX_SIZED_PORT"

# Both servers must give the same bytes, compressed when asked, before any
# figure means something.
check() {  # port path gzip (the file /index.html is fetched as "/")
  url=$2
  [ "$2" = /index.html ] && url=/
  if [ "$3" = yes ]; then
    enc=$(curl -s -D - -o "$TMP/got" -H 'Accept-Encoding: gzip' "http://127.0.0.1:$1$url" | tr -d '\r' |
          awk -F': ' 'tolower($1)=="content-encoding"{print $2}')
    [ "$enc" = gzip ] || { echo "port $1 $2: not compressed" >&2; exit 1; }
    curl -s --compressed -o "$TMP/got" "http://127.0.0.1:$1$url"
  else
    curl -s -o "$TMP/got" "http://127.0.0.1:$1$url"
  fi
  cmp -s "$TMP/got" "$TMP/web/dist$2" || { echo "port $1 $2: wrong body" >&2; exit 1; }
}

# Bytes on the wire of a compressed answer: head, framing and body.
wire_bytes() {  # port target
  curl -s --raw -i -H 'Accept-Encoding: gzip' "http://127.0.0.1:$1$2" | wc -c
}

# Writes the control's copy of PATH.gz with a gzip comment of PAD bytes
# (terminator included). gzip -n writes no name or comment, so the comment
# goes right after the fixed ten-byte header.
padded_copy() {  # path pad
  python3 - "$TMP/web/dist$1.gz" "$TMP/web/sized$1.gz" "$2" <<'PY'
import sys
src, dst, pad = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = open(src, "rb").read()
assert data[:3] == b"\x1f\x8b\x08" and data[3] == 0, "not a bare gzip -n header"
open(dst, "wb").write(data[:3] + b"\x10" + data[4:10] + b"x" * (pad - 1) + b"\0" + data[10:])
PY
}

# Pads the control's copy until nginx's answer is as long as the node's
# (the head grows too when the length gains a digit); fails when the node's
# answer is no longer than nginx's own, or the sizes cannot be matched.
size_control() {  # path target
  want=$(wire_bytes "$NODE_PORT" "$2")
  pad=$((want - $(wire_bytes "$NGINX_STATIC_PORT" "$2")))
  for _ in 1 2 3; do
    [ "$pad" -ge 2 ] || return 1
    padded_copy "$1" "$pad"
    got=$(wire_bytes "$NGINX_SIZED_PORT" "$2")
    [ "$got" = "$want" ] && return 0
    pad=$((pad + want - got))
  done
  return 1
}

# The last three columns are the ones bench/run-all.sh reads.
printf '| file | gzip | nginx | node CPU µs/req | nginx CPU µs/req | wrk CPU %% (node / nginx) | node req/s | nginx req/s | node / nginx |\n'
printf '|---|---|---|---:|---:|---:|---:|---:|---:|\n'
for path in /index.html /app.js; do
  size=$(wc -c < "$TMP/web/dist$path")
  # /index.html redirects on the node; "/" serves the same file on both.
  target=$path
  [ "$path" = /index.html ] && target=/
  for variant in plain gzip gzip_static sized; do
    gz=yes hdr="Accept-Encoding: gzip" port=$NGINX_PORT how="gzip on"
    case $variant in
      # wrk drops a header written without the blank after the colon.
      plain) gz=no hdr="X-Bench: plain" how="-" ;;
      gzip_static) port=$NGINX_STATIC_PORT how="gzip_static" ;;
      sized) port=$NGINX_SIZED_PORT how="gzip_static, as many bytes as the node"
        size_control "$path" "$target" || continue ;;
    esac
    check "$NODE_PORT" "$path" "$gz"
    check "$port" "$path" "$gz"
    set -- $(wrk_compare "$NODE_PID" "http://127.0.0.1:$NODE_PORT$target" "$NGINX_PID" "http://127.0.0.1:$port$target" \
      -H "$hdr")
    n=$1 ncpu=$2 x=$3 xcpu=$4 nbusy=$5 xbusy=$6
    printf '| %s (%d KiB) | %s | %s | %s | %s | %s / %s | %s | %s | %s |\n' "$path" $((size / 1024)) "$gz" "$how" \
      "$ncpu" "$xcpu" "$nbusy" "$xbusy" "$n" "$x" "$(ratio "$n" "$x")"
  done
done
