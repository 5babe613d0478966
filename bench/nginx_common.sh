# Shared by the *_vs_nginx.sh scripts (sourced, after `set -eu`): the
# arguments, the tools, a temporary directory that nginx workers can read,
# cleanup of both servers, a free loopback port, and the CPUs for server and
# client (the server on CPU 0 and wrk on CPU 1 when taskset is there).
BUILD_DIR=$(cd "${1:-build}" && pwd)
SECONDS_EACH=${2:-5}
CONNS=${RN_BENCH_CONNECTIONS:-16}

for tool in nginx wrk curl python3; do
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
trap cleanup EXIT INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

PIN_SERVER=
PIN_CLIENT=
if command -v taskset >/dev/null 2>&1 && [ "$(nproc)" -ge 2 ]; then
  PIN_SERVER="taskset -c 0"
  PIN_CLIENT="taskset -c 1"
fi
