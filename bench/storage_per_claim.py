#!/usr/bin/env python3
"""What one stored claim costs the storage: the bytes and the syncs, on an
ext4 file system of its own (a loop-mounted image), over a run of claims.

    bench/storage_per_claim.py [BUILD_DIR] [--claims N] [--warmup W] [--table]

The node claims from a scripted validator that answers at once with a new
claim every time. The validator holds the node's request after W claims
(the ledger is made, its first rows written), and again after W + N: the
figures are the difference between those two moments, so nothing but N
whole claims falls between them. Per claim:
- write_bytes: what /proc/PID/io says the node caused to be written (pages
  it dirtied, counted whole);
- device bytes: what reached the image's block device, journal and
  metadata included (the file system is synced at both moments), which is
  what a card would wear by;
- syncs: the fsync, fdatasync, sync_file_range and syncfs calls, counted by
  strace attached to every thread, with the file each was for.

Output: tab-separated rows (group, case, figure, reference, ratio), as
bench/run-all.sh collects them; --table prints the breakdown by file too.
Needs root (mount, strace) and makes a private network and mount namespace
of its own, so the fixed ports 8000 and 8001 and the mount stay private.
"""

import argparse
import collections
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

GROUP = "storage per claim"
SYNC_CALLS = ("fsync", "fdatasync", "sync_file_range", "syncfs")


def row(case, figure, reference="", ratio=""):
    print(f"{GROUP}\t{case}\t{figure}\t{reference}\t{ratio}", flush=True)


def fail(why):
    row("failed: " + why, "")
    sys.exit(1)


def reexec_private(argv):
    """Runs this script again in a network and mount namespace of its own."""
    if os.environ.get("RN_STORAGE_PRIVATE"):
        return
    if os.geteuid() != 0:
        row("skipped: the loop mount and strace need root", "")
        sys.exit(0)
    for tool in ("strace", "mkfs.ext4", "unshare"):
        if shutil.which(tool, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin") is None:
            row(f"skipped: {tool} missing (scripts/setup --bench)", "")
            sys.exit(0)
    env = dict(os.environ, RN_STORAGE_PRIVATE="1", PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
    rc = subprocess.run(["unshare", "-n", "-m", "--propagation", "private", "sh", "-c",
                         'ip link set lo up && exec "$0" "$@"', sys.executable, os.path.abspath(__file__)] + argv,
                        env=env).returncode
    sys.exit(rc)


class Loop:
    """An ext4 image mounted on a fresh directory."""

    def __init__(self, size_mib=256):
        self.dir = tempfile.mkdtemp(prefix="rn-storage-")
        self.image = os.path.join(self.dir, "ext4.img")
        self.mount = os.path.join(self.dir, "mnt")
        os.mkdir(self.mount)
        with open(self.image, "wb") as f:
            f.truncate(size_mib << 20)
        # The defaults of a card formatted today: 4 KiB blocks, a journal,
        # data=ordered.
        subprocess.run(["mkfs.ext4", "-q", "-F", self.image], check=True, capture_output=True)
        subprocess.run(["mount", "-o", "loop", self.image, self.mount], check=True, capture_output=True)
        src = subprocess.run(["findmnt", "-n", "-o", "SOURCE", self.mount], capture_output=True, text=True,
                             check=True).stdout.strip()
        self.device = os.path.basename(src)

    def written_bytes(self):
        """Bytes written to the block device so far, after a sync of the file
        system."""
        subprocess.run(["sync", "-f", self.mount], check=True)
        with open(f"/sys/block/{self.device}/stat") as f:
            return int(f.read().split()[6]) * 512

    def close(self):
        subprocess.run(["umount", self.mount], capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)


def write_bytes(pid):
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            if line.startswith("write_bytes:"):
                return int(line.split()[1])
    raise RuntimeError("no write_bytes in /proc/PID/io")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir", nargs="?", default="build")
    parser.add_argument("--claims", type=int, default=100)
    parser.add_argument("--warmup", type=int, default=5)
    parser.add_argument("--table", action="store_true", help="also the syncs and written bytes by file")
    args = parser.parse_args()
    reexec_private(sys.argv[1:])

    import socketserver
    from fake_validator import FakeValidator, claim_result  # noqa: E402
    from harness import GOOD_ADDRESS, Stream  # noqa: E402
    from test_faults import proof  # noqa: E402

    program = os.path.join(os.path.abspath(args.build_dir), "reward-node")
    if not os.access(program, os.X_OK):
        fail(f"no {program}: build first")

    # The request held at the end is answered to a node that is gone.
    socketserver.BaseServer.handle_error = lambda *a: None

    class Gated(FakeValidator):
        """A new claim for every request; the requests that come after the
        warm-up and after the measured claims wait for the gate."""
        n = 0
        held = threading.Semaphore(0)   # a request is waiting at a gate
        opened = threading.Semaphore(0)  # the main thread let it go on

        def next_answer(self):
            with self.cond:
                self.n += 1
                n = self.n
            if n in (args.warmup + 1, args.warmup + args.claims + 1):
                self.held.release()
                self.opened.acquire()
            return claim_result(str(n), proof(GOOD_ADDRESS, n, n), 0)

    loop = Loop()
    node = strace = None
    measured = False
    try:
        with Gated() as validator:
            node = subprocess.Popen([program, "-b", GOOD_ADDRESS], cwd=loop.mount, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            log = Stream(node.stderr)
            # A claim takes a few syncs; on a slow disk, tens of milliseconds.
            if not validator.held.acquire(timeout=60 + args.warmup * 0.5):
                last = log.text().strip().splitlines()[-1:]
                fail(f"the node did not make {args.warmup} claims in time; its last line: {last}")
            trace = os.path.join(loop.dir, "strace.txt")
            strace = subprocess.Popen(
                ["strace", "-f", "-y", "-qq", "-e", "trace=" + ",".join(SYNC_CALLS + ("write", "pwrite64")),
                 "-e", "signal=none", "-o", trace, "-p", str(node.pid)],
                stderr=subprocess.PIPE, text=True)
            # strace names each thread as it attaches; all are attached once
            # the trace file exists and the node's threads are all listed.
            threads = set(os.listdir(f"/proc/{node.pid}/task"))
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                with open(f"/proc/{node.pid}/status") as f:
                    tracer = re.search(r"^TracerPid:\s+(\d+)", f.read(), re.M).group(1)
                traced = [t for t in threads if _tracer(node.pid, t) == str(strace.pid)]
                if tracer == str(strace.pid) and len(traced) == len(threads):
                    break
                time.sleep(0.05)
            else:
                fail("strace did not attach to every thread of the node")
            bytes0, device0 = write_bytes(node.pid), loop.written_bytes()
            began = time.monotonic()
            validator.opened.release()
            if not validator.held.acquire(timeout=60 + args.claims * 0.5):
                fail(f"the node did not make {args.claims} claims in time")
            seconds = time.monotonic() - began
            bytes1, device1 = write_bytes(node.pid), loop.written_bytes()
            strace.send_signal(signal.SIGINT)
            strace.wait(timeout=10)
            strace = None
            node.kill()
            node.wait()
            validator.opened.release()
            wal = os.path.getsize(os.path.join(loop.mount, "claims.sqlite3-wal"))
            measured = True
    finally:
        if strace is not None:
            strace.kill()
        if node is not None and node.poll() is None:
            node.kill()
            node.wait()
        if not measured:
            loop.close()

    syncs, written = collections.Counter(), collections.Counter()
    line = re.compile(r"^\d+\s+(\w+)\((\d+)<([^>]*)>(?:, .*)?\)\s+=\s+(-?\d+)")
    with open(trace) as f:
        for text in f:
            m = line.match(text)
            if not m:
                continue
            call, path, result = m.group(1), m.group(3), int(m.group(4))
            if not path.startswith(loop.mount + "/") and path != loop.mount:
                continue  # the log on standard error, sockets
            name = os.path.relpath(path, loop.mount)
            if re.match(r"\.claimResponse-cache\.json\.tmp", name):
                name = ".claimResponse-cache.json.tmp*"
            if call in SYNC_CALLS:
                syncs[(call, name)] += 1
            elif result > 0:
                written[name] += result
    loop.close()

    n = args.claims
    total_syncs = sum(syncs.values())
    row(f"write_bytes per claim ({n} claims, ext4)", f"{(bytes1 - bytes0) / n / 1024:.1f} KiB")
    row(f"device bytes per claim ({n} claims, ext4, journal included)", f"{(device1 - device0) / n / 1024:.1f} KiB")
    row(f"syncs per claim ({n} claims: {total_syncs})", f"{total_syncs / n:.2f}")
    row(f"claims per second while traced ({n} claims)", f"{n / seconds:.0f}")
    if args.table:
        for (call, name), count in sorted(syncs.items()):
            row(f"  {call} of {name}", f"{count / n:.2f} per claim")
        for name, count in sorted(written.items()):
            row(f"  bytes written to {name}", f"{count / n:.0f} per claim")
        row("  the log's size at the end", f"{wal / 1024:.0f} KiB")


def _tracer(pid, tid):
    try:
        with open(f"/proc/{pid}/task/{tid}/status") as f:
            return re.search(r"^TracerPid:\s+(\d+)", f.read(), re.M).group(1)
    except OSError:
        return None


if __name__ == "__main__":
    main()
