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
if command -v taskset >/dev/null 2>&1 && [ "$(nproc)" -ge 2 ]; then
  PIN_SERVER="taskset -c 0"
  PIN_CLIENT="taskset -c 1"
fi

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

# Runs wrk against a URL and prints "REQ_PER_S CPU_US_PER_REQUEST" for the
# server process PID: the second figure is the server's own CPU time per
# answer, which holds when other work shares the machine (or when the client
# is what limits both servers).
#   wrk_rps PID URL [wrk options...]
wrk_rps() {
  pid=$1 url=$2
  shift 2
  before=$(cpu_ticks "$pid")
  out=$($PIN_CLIENT wrk -t1 -c"$CONNS" -d"${SECONDS_EACH}s" "$@" "$url")
  after=$(cpu_ticks "$pid")
  echo "$out" | awk -v ticks=$((after - before)) -v us="$TICK_US" '
    /^ *[0-9]+ requests in/{n=$1} /^Requests\/sec:/{r=$2} /Non-2xx/{bad=1}
    END{printf "%.0f %.1f", r, n ? ticks * us / n : 0; if(bad) printf " (errors)"}'
}

ratio() { python3 -c "import sys; print('%.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$1" "$2"; }
