# Shared by the *_vs_nginx.sh scripts (sourced, after `set -eu`): the
# arguments, the tools, a temporary directory that nginx workers can read,
# cleanup of both servers, a free loopback port, and the CPUs for server and
# client (the server on CPU 0 and wrk on CPU 1 when taskset is there).
BUILD_DIR=$(cd "${1:-build}" && pwd)
SECONDS_EACH=${2:-5}
CONNS=${RN_BENCH_CONNECTIONS:-32}

for tool in nginx wrk curl python3 gzip; do
  command -v "$tool" >/dev/null 2>&1 || PATH=$PATH:/usr/sbin
  command -v "$tool" >/dev/null 2>&1 || { echo "missing: $tool (apt-get install nginx-light wrk curl)" >&2; exit 1; }
done

TMP=$(mktemp -d)
# nginx workers run as an unprivileged user and must reach the files.
chmod 755 "$TMP"
NODE_PID=
NGINX_PID=
cleanup() {
  [ -n "$NODE_PID" ] && kill "$NODE_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT
# A reader that goes away (| head) or an interrupt must not leave the servers
# running either.
trap 'cleanup; exit 1' HUP INT PIPE TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

PIN_SERVER=
PIN_CLIENT=
CLIENT_CPU=
if command -v taskset >/dev/null 2>&1 && [ "$(nproc)" -ge 2 ]; then
  PIN_SERVER="taskset -c 0"
  PIN_CLIENT="taskset -c 1"
  CLIENT_CPU=1
fi

# Busy and total clock ticks of the client's CPU so far ("0 0" when wrk is
# not pinned): a client near 100% busy is what limits both servers.
client_ticks() {
  if [ -z "$CLIENT_CPU" ]; then echo "0 0"; return; fi
  awk -v cpu="cpu$CLIENT_CPU" '$1 == cpu { busy = $2 + $3 + $4 + $7 + $8 + $9; print busy, busy + $5 + $6 }' /proc/stat
}

# CPU time (clock ticks) of a process and its children's threads: nginx
# serves from a worker, the node from its own threads.
cpu_ticks() {
  t=0
  for p in $1 $(pgrep -P "$1" 2>/dev/null || true); do
    [ -r "/proc/$p/stat" ] || continue
    # utime and stime are fields 14 and 15, counted after the ")" that ends
    # the command name.
    t=$((t + $(sed 's/.*) //' "/proc/$p/stat" | awk '{print $12 + $13}')))
  done
  echo "$t"
}
TICK_US=$((1000000 / $(getconf CLK_TCK)))

# Runs wrk against the node and nginx in turns and prints
# "NODE_REQ_PER_S NODE_CPU_US NGINX_REQ_PER_S NGINX_CPU_US NODE_WRK_BUSY
# NGINX_WRK_BUSY": requests per second, each server's own CPU time per
# answer, which holds when other work shares the machine or when the client
# is what limits both servers, and how busy wrk's CPU was (percent, "-" when
# wrk is not pinned to a CPU of its own) while it loaded each server.
# Each server gets SECONDS_EACH seconds in slices of about two, and the order
# turns every round (node, nginx, nginx, node, ...): a machine whose speed
# drifts during a row then weighs on both alike.
#   wrk_compare NODE_PID NODE_URL NGINX_PID NGINX_URL [wrk options...]
wrk_compare() {
  n_pid=$1 n_url=$2 x_pid=$3 x_url=$4
  shift 4
  rounds=$((SECONDS_EACH / 2))
  [ "$rounds" -ge 1 ] || rounds=1
  slice=$((SECONDS_EACH / rounds))
  n_sum="0 0 0" x_sum="0 0 0" n_busy= x_busy=
  r=0
  while [ $r -lt $rounds ]; do
    order="n x"
    [ $((r % 2)) = 1 ] && order="x n"
    for who in $order; do
      if [ $who = n ]; then pid=$n_pid url=$n_url; else pid=$x_pid url=$x_url; fi
      before=$(cpu_ticks "$pid")
      c_before=$(client_ticks)
      out=$($PIN_CLIENT wrk -t1 -c"$CONNS" -d"${slice}s" "$@" "$url")
      c_after=$(client_ticks)
      after=$(cpu_ticks "$pid")
      busy=$(echo "$c_before $c_after" | awk '{print $3 - $1, $4 - $2}')
      # requests, seconds, ticks, added to the server's sums; "e" marks an
      # answer that was not 2xx or 3xx.
      got=$(echo "$out" | awk -v ticks=$((after - before)) '
        /^ *[0-9]+ requests in/{n=$1; d=$4; sub(/,$/,"",d); f=1; if (d ~ /ms$/) f=0.001; else if (d ~ /m$/) f=60; sub(/[a-z]+$/,"",d); t=d*f}
        /Non-2xx/{bad=1}
        END{printf "%d %.3f %d%s", n, t, ticks, bad ? " e" : ""}')
      if [ $who = n ]; then n_sum="$n_sum $got" n_busy="$n_busy $busy"; else x_sum="$x_sum $got" x_busy="$x_busy $busy"; fi
    done
    r=$((r + 1))
  done
  for sums in "$n_sum" "$x_sum"; do
    echo "$sums" | awk -v us="$TICK_US" '{
        for (i = 1; i <= NF; i++) { if ($i == "e") { bad=1; continue } k=(k % 3) + 1; s[k] += $i }
        printf "%.0f %.1f%s ", s[2] ? s[1] / s[2] : 0, s[1] ? s[3] * us / s[1] : 0, bad ? "(errors)" : ""}'
  done
  for busy in "$n_busy" "$x_busy"; do
    # busy and total ticks of each slice, in pairs
    echo "$busy" | awk '{ for (i = 1; i < NF; i += 2) { b += $i; t += $(i + 1) }
        if (t > 0) printf "%.0f ", 100 * b / t; else printf "- " }'
  done
  echo
}

ratio() { python3 -c "import sys; print('%.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$1" "$2"; }
