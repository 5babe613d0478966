"""The node's own footprint: the time from exec to the first answered request
(median of 15 starts), resident memory idle after a claim from the dev
validator (the program file dropped from the page cache first, as after a
boot), the cost of a Prometheus scrape of GET /metrics (time, bytes,
the node's CPU, memory after many), and the peak under wrk load on the
status call and the page.

    python3 bench/node_footprint.py PROGRAM DEV_VALIDATOR WEB_DIST SECONDS LABEL

Prints tab-separated rows (group, case, figure, reference, ratio) for
bench/run-all.sh. The claim needs the validator's port 8000 free; when it is
taken, the idle figure is read without a claim and says so."""

import gzip
import http.client
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

program, validator, dist = (os.path.abspath(a) for a in sys.argv[1:4])
secs, label = int(sys.argv[4]), sys.argv[5]
work = tempfile.mkdtemp(prefix="rn-bench-")
shutil.copytree(dist, os.path.join(work, "web", "dist"))
BENEFICIARY = "0x52908400098527886E0F7030069857D2E4169EE7"
REQUEST = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_taken(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def answered(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            s.sendall(REQUEST)
            return s.recv(16).startswith(b"HTTP/1.1 200")
    except OSError:
        return False


def start(port, stderr=subprocess.DEVNULL):
    return subprocess.Popen([program, "-b", BENEFICIARY, "--web-http", f"127.0.0.1:{port}"], cwd=work,
                            stdout=subprocess.DEVNULL, stderr=stderr)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def scrape_cost(port, pid, n=2000):
    """n scrapes over one kept-alive connection, as Prometheus makes them:
    the median time of one, its bytes plain and gzipped, and the node's CPU
    time per scrape."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    sizes = {}
    for enc in ("identity", "gzip"):
        conn.request("GET", "/metrics", headers={"Accept-Encoding": enc})
        resp = conn.getresponse()
        body = resp.read()
        assert resp.status == 200, resp.status
        sizes[enc] = len(body)
        if enc == "gzip":
            assert gzip.decompress(body).startswith(b"# HELP")
    times = []
    cpu0 = cpu_seconds(pid)
    for _ in range(n):
        t0 = time.perf_counter()
        conn.request("GET", "/metrics", headers={"Accept-Encoding": "gzip"})
        resp = conn.getresponse()
        resp.read()
        times.append((time.perf_counter() - t0) * 1e6)
    cpu = cpu_seconds(pid) - cpu0
    conn.close()
    return statistics.median(times), sizes, cpu / n * 1e6


def stop(p):
    p.send_signal(signal.SIGKILL)
    p.wait()


def row(case, figure, reference=""):
    print(f"node ({label})\t{case}\t{figure}\t{reference}\t")


# exec to the first answered GET /: the process starts, loads the cache and
# the ledger, listens. Without a validator the claim loop only fails.
times = []
for _ in range(15):
    port = free_port()
    t0 = time.monotonic()
    p = start(port)
    while not answered(port):
        if p.poll() is not None or time.monotonic() - t0 > 10:
            break
        time.sleep(0.0005)
    else:
        times.append((time.monotonic() - t0) * 1000)
    stop(p)
if times:
    row(f"exec to first answered GET / (median of {len(times)})", f"{statistics.median(times):.1f} ms",
        f"min {min(times):.1f} ms, max {max(times):.1f} ms")
else:
    row("exec to first answered GET /", "no answer")

# Idle after a claim: the dev validator grants one, the node caches it and
# waits an hour for the next.
validator_proc = None
if os.access(validator, os.X_OK) and not port_taken(8000):
    validator_proc = subprocess.Popen([validator, "--next-claim-seconds=3600"], cwd=work,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    t0 = time.monotonic()
    while not port_taken(8000) and time.monotonic() - t0 < 10:
        time.sleep(0.01)


def idle_node():
    """A node idle after its claim: (process, port, claimed, resident KiB).
    The program file's code counts as resident where the kernel maps it, and
    how much it maps around each touched page depends on how the file came
    into the page cache (a file just written by the linker is mapped in
    larger pieces). So the file is dropped from the cache first, as after a
    boot, which makes the figure repeatable."""
    with open(program, "rb") as f:
        os.posix_fadvise(f.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)
    port = free_port()
    p = start(port)
    t0 = time.monotonic()
    while not answered(port) and time.monotonic() - t0 < 10:
        time.sleep(0.01)
    claimed = False
    if validator_proc:
        cache = os.path.join(work, "claimResponse-cache.json")
        while time.monotonic() - t0 < 15:
            if os.path.exists(cache):
                claimed = True
                break
            time.sleep(0.05)
    time.sleep(2)
    return p, port, claimed, rss_kib(p.pid)


p, port, claimed, idle = idle_node()
row(("resident memory, idle after a claim" if claimed else "resident memory, idle (no claim: port 8000 taken)")
    + " (program file not in the page cache before the start)", f"{idle} KiB")
median_us, sizes, cpu_us = scrape_cost(port, p.pid)
row("GET /metrics, one scrape with gzip (median of 2000, kept-alive; client's view)", f"{median_us:.0f} us",
    f"node CPU {cpu_us:.0f} us per scrape")
row("GET /metrics, answer size", f"{sizes['identity']} bytes", f"{sizes['gzip']} bytes with gzip")
time.sleep(1)
row("resident memory, idle after 2000 scrapes", f"{rss_kib(p.pid)} KiB", f"{idle} KiB before them")
if shutil.which("wrk"):
    lua = os.path.join(work, "post.lua")
    with open(lua, "w") as f:
        f.write('wrk.method = "POST"\n')
    loads = [subprocess.Popen(["wrk", "-t1", "-c16", f"-d{secs}s", "-s", lua,
                               f"http://127.0.0.1:{port}/api/node/status"], stdout=subprocess.DEVNULL),
             subprocess.Popen(["wrk", "-t1", "-c16", f"-d{secs}s", "-H", "Accept-Encoding: gzip",
                               f"http://127.0.0.1:{port}/"], stdout=subprocess.DEVNULL)]
    peak = idle
    while any(load.poll() is None for load in loads):
        peak = max(peak, rss_kib(p.pid))
        time.sleep(0.1)
    row("resident memory, peak under wrk (32 connections, status and page)", f"{peak} KiB")
stop(p)
if validator_proc:
    stop(validator_proc)
shutil.rmtree(work, ignore_errors=True)
