#!/usr/bin/env python3
"""The node's resident memory and answer times with an empty ledger and with
a big one (a million claims by default), side by side.

    bench/ledger_memory.py [BUILD_DIR] [--rows N] [--ledger FILE]

The big ledger is filled by bench/ledger_fill.py (about a minute for a
million rows), or copied from FILE. Each node runs in a temporary directory
of its own; the figures are medians of repeated calls over one kept-alive
connection. Output: tab-separated rows (group, case, big ledger, empty
ledger, ratio), as bench/run-all.sh collects them.
"""

import argparse
import http.client
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ADDRESS = "0x52908400098527886E0F7030069857D2E4169EE7"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def measure(binary, work):
    port = free_port()
    # No validator is needed: failed claims only add attempts to the ledger.
    p = subprocess.Popen([binary, "-b", ADDRESS, "--web-http", f"127.0.0.1:{port}"], cwd=work,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise SystemExit("the node did not listen")
                time.sleep(0.02)
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)

        def timed(method, path, body=b"", keep=False):
            t0 = time.perf_counter()
            headers = {"Content-Type": "application/json"} if method == "POST" else {}
            conn.request(method, path, body=body, headers=headers)
            resp = conn.getresponse()
            n, kept = 0, []
            while chunk := resp.read(1 << 16):
                n += len(chunk)
                if keep:
                    kept.append(chunk)
            assert resp.status == 200, (path, resp.status)
            ms = (time.perf_counter() - t0) * 1000
            return (ms, n, b"".join(kept)) if keep else (ms, n)

        def walk_claims():
            """Pages through the whole ledger, newest first, 500 rows a page."""
            times, rows, before = [], 0, None
            while True:
                body = {"limit": 500} if before is None else {"limit": 500, "before": before}
                ms, _, data = timed("POST", "/api/node/claims", json.dumps(body).encode(), keep=True)
                page = json.loads(data)
                times.append(ms)
                rows += len(page["claims"])
                before = page.get("nextBefore")
                if not page["claims"] or not before:
                    return statistics.median(times), len(times), rows

        out = {}
        timed("POST", "/api/node/earnings", b'{"days":365}')  # the first call opens the file
        out["rss before calls"] = status_kib(p.pid, "VmRSS")
        out["earnings 365 days"] = statistics.median(
            timed("POST", "/api/node/earnings", b'{"days":365}')[0] for _ in range(30))
        out["earnings 30 days"] = statistics.median(
            timed("POST", "/api/node/earnings", b'{"days":30}')[0] for _ in range(30))
        out["claims page of 50"] = statistics.median(timed("POST", "/api/node/claims", b"")[0] for _ in range(30))
        out["claims page of 500 (whole ledger)"], out["pages walked"], out["rows walked"] = walk_claims()
        out["rss after calls"] = status_kib(p.pid, "VmRSS")
        out["csv export"], out["csv bytes"] = timed("GET", "/api/node/claims.csv")
        out["rss after csv"] = status_kib(p.pid, "VmRSS")
        out["peak rss"] = status_kib(p.pid, "VmHWM")
        conn.close()
        return out
    finally:
        p.send_signal(signal.SIGKILL)
        p.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build_dir", nargs="?", default="build")
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--ledger", help="a filled ledger to copy instead of filling one")
    args = ap.parse_args()
    binary = os.path.abspath(os.path.join(args.build_dir, "reward-node"))
    empty, big = tempfile.mkdtemp(prefix="rn-ledger-empty-"), tempfile.mkdtemp(prefix="rn-ledger-big-")
    try:
        target = os.path.join(big, "claims.sqlite3")
        if args.ledger:
            shutil.copyfile(args.ledger, target)
            rows = "given"
        else:
            subprocess.run([sys.executable, os.path.join(HERE, "ledger_fill.py"), target, "--rows", str(args.rows)],
                           check=True, stderr=subprocess.DEVNULL)
            rows = f"{args.rows:,}"
        a, b = measure(binary, big), measure(binary, empty)
        for key in a:
            unit = "KiB" if "rss" in key else "bytes" if "bytes" in key else "" if key.endswith("walked") else "ms"
            fa, fb = (f"{a[key]:.1f} {unit}", f"{b[key]:.1f} {unit}") if unit == "ms" else \
                (f"{a[key]} {unit}".strip(), f"{b[key]} {unit}".strip())
            ratio = f"{a[key] / b[key]:.2f}" if b[key] else ""
            print(f"ledger ({rows} rows vs empty)\t{key}\t{fa}\t{fb}\t{ratio}")
        print(f"ledger ({rows} rows vs empty)\tresident memory the ledger adds (after the csv export)\t"
              f"{a['rss after csv'] - b['rss after csv']} KiB\t\t")
    finally:
        shutil.rmtree(empty, ignore_errors=True)
        shutil.rmtree(big, ignore_errors=True)


if __name__ == "__main__":
    main()
