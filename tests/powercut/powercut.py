"""Power cuts: the node claims on a file system that forgets what was not
synced (forgetful_fs), and is cut at chosen points of its stores, over and
over; after each cut it starts again on what survived.

Each cut lands on a chosen operation: the Nth write, sync, rename... of a
given file since the cut was armed, before it, after it (the caller never
hears it was done), or inside a write, which is then torn. Plans aim at
every phase of a store: the cache file's temporary file, its sync, the
rename and the directory's sync; the ledger's log writes and syncs; a
checkpoint; the first creation of the ledger; a corrupt ledger moved aside;
and some cuts at a random moment. The node is killed at once, so it does
nothing after the cut, and the file system then keeps only what the cut
left.

After each cut:
- every claim whose lines the node logged is in the ledger, whose totals
  and summary agree with its rows, and which passes SQLite's integrity check;
- the cache file holds one whole record: the one stored last, or the one
  before it when the last store may have been cut; absent only when no claim
  was stored since the file system was new;
- the node starts on it: the ledger is not moved aside (unless the cut left
  the corrupt file in place) and the page answers.

    powercut.py [--cuts N] [--seed S]

RN_BUILD_DIR names the build (forgetful_fs in tests/powercut of it, unless
RN_FORGETFUL_FS names it). Exits 77 (skipped) where it cannot run: no root,
no /dev/fuse, no private network namespace, under an emulator or sanitizers.
"""

import argparse
import collections
import http.client
import json
import os
import queue
import random
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import socketserver
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from fake_validator import FakeValidator, claim_result  # noqa: E402
from harness import BUILD_DIR, GOOD_ADDRESS, STAMP, Node, measuring_skipped, wait_for_port  # noqa: E402
from test_faults import proof  # noqa: E402

SKIP = 77
LEDGER = "claims.sqlite3"
CACHE = "claimResponse-cache.json"
TEMP_GLOB = "." + CACHE + ".tmp*"
GARBAGE = b"this is no database, it was left here corrupt\n" * 200
CLAIM_LINES = re.compile(rf"^{STAMP}Claim success!\n{STAMP}Amount: (\S*)\n{STAMP}Proof: (\S*)\n", re.M)


class Failure(Exception):
    pass


def skip(why):
    print("power-cut test skipped: " + why)
    sys.exit(SKIP)


def skipped_why(fs_binary):
    if os.environ.get("RN_EMULATOR"):
        return "the file system runs on the build machine, not under an emulator"
    why = measuring_skipped()
    if why:
        return f"{why}: two hundred restarts take too long there"
    if os.geteuid() != 0:
        return "mounting a FUSE file system needs root"
    if not os.path.exists("/dev/fuse"):
        return "/dev/fuse is missing"
    if not os.path.exists(fs_binary):
        return f"{fs_binary} was not built (libfuse3-dev missing when configured?)"
    return None


# --- the file system

class ForgetfulFS:
    def __init__(self, binary, seed):
        self.mount = tempfile.mkdtemp(prefix="rn-powercut-")
        self.proc = subprocess.Popen([binary, self.mount, str(seed)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        self.replies = queue.Queue()
        self.cuts = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        ready = self.replies.get(timeout=10)
        if ready.get("event") != "ready":
            raise Failure(f"forgetful_fs did not start: {ready}")

    def _read(self):
        for line in self.proc.stdout:
            msg = json.loads(line)
            (self.cuts if msg.get("event") == "cut" else self.replies).put(msg)
        self.replies.put({"event": "gone"})

    def command(self, line, may_fail=False):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        reply = self.replies.get(timeout=10)
        if not reply.get("ok") and not may_fail:
            raise Failure(f"forgetful_fs: {line}: {reply}")

    def path(self, name):
        return os.path.join(self.mount, name)

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=10)
        except (OSError, subprocess.TimeoutExpired):
            subprocess.run(["umount", "-l", self.mount], capture_output=True)
            self.proc.kill()
            self.proc.wait()
        os.rmdir(self.mount)


# --- the validator: a new claim, with a proof never seen before, every time

# The node is killed in the middle of its requests, and the validator's
# server would print each connection reset by the peer.
_handle_error = socketserver.BaseServer.handle_error


def _quiet_on_reset(self, request, client_address):
    if not isinstance(sys.exc_info()[1], ConnectionError):
        _handle_error(self, request, client_address)


socketserver.BaseServer.handle_error = _quiet_on_reset
# The server writes an answer's head and body apart; without this the second
# waits for the node's delayed acknowledgement, 40 ms a claim.
socketserver.StreamRequestHandler.disable_nagle_algorithm = True


class Claims(FakeValidator):
    """Answers only while the gate is open: a node's first claim waits until
    its web server listens, so the cache file is loaded before any store
    replaces it (see forgetful_fs.cpp on why that matters here)."""
    n = 0
    gate = threading.Event()

    def next_answer(self):
        self.gate.wait(timeout=30)
        with self.cond:
            self.n += 1
            return claim_result(str(self.n), proof(GOOD_ADDRESS, self.n, self.n), 0)


# --- plans: where the next cut lands

# (scenario, kind, glob, hows, largest N, seconds to wait, weight). Each plan
# runs once first, then they come at random by weight; a checkpoint is due
# only every few hundred claims, so its plans are the slow ones.
PLANS = [
    ("steady", "write", TEMP_GLOB, ("before", "torn", "after"), 6, 5, 2),
    ("steady", "create", TEMP_GLOB, ("before", "after"), 6, 5, 1),
    ("steady", "fsync", TEMP_GLOB, ("before", "after"), 6, 5, 2),
    ("steady", "rename", TEMP_GLOB, ("before", "after"), 6, 5, 2),
    ("steady", "fsyncdir", "*", ("before", "after"), 6, 5, 2),
    ("steady", "write", LEDGER + "-wal", ("before", "torn", "after"), 30, 5, 3),
    ("steady", "fsync", LEDGER + "-wal", ("before", "after"), 6, 5, 2),
    ("steady", "write", LEDGER, ("before", "torn", "after"), 60, 15, 0.6),
    ("steady", "fsync", LEDGER, ("before", "after"), 1, 15, 0.3),
    ("fresh", "any", "*", ("before", "torn", "after"), 60, 5, 2),
    ("corrupt", "any", "*", ("before", "torn", "after"), 60, 5, 2),
    ("steady", None, None, (), 0, 0, 3),
]


# Every run long enough to aim at each plan a few times must have landed in
# each of these, or it did not test what it claims to.
REQUIRED_PHASES = (
    "cache: temp file created", "cache: temp file written", "cache: temp file synced", "cache: rename",
    "cache: directory sync", "ledger: log write", "ledger: log sync", "ledger: checkpoint",
    "first creation of the ledger", "ledger moved aside as corrupt",
)
COVERAGE_FROM = 100  # cuts


def phase_of(cut, scenario, logged_before_cut):
    """The phase a cut landed in, from the operation it landed on (or, for a
    cut at a random moment, the last one before it)."""
    op = cut["op"]
    history = cut["history"]
    if op["kind"] == "none":
        if not history:
            return "random moment: before any operation"
        op = history[-1]
    if scenario in ("fresh", "corrupt") and not logged_before_cut:
        return "first creation of the ledger" if scenario == "fresh" else "ledger moved aside as corrupt"
    kind, name = op["kind"], op["name"]
    if name.startswith("." + CACHE + ".tmp"):
        return {"create": "cache: temp file created", "write": "cache: temp file written",
                "fsync": "cache: temp file synced", "rename": "cache: rename"}.get(kind, "cache: " + kind)
    if kind == "fsyncdir":
        earlier = [h for h in history if h["seq"] < op["seq"]]
        if earlier and earlier[-1]["kind"] == "rename" and earlier[-1].get("to") == CACHE:
            return "cache: directory sync"
        return "ledger: directory sync"
    if name == LEDGER + "-wal":
        return {"write": "ledger: log write", "fsync": "ledger: log sync",
                "truncate": "ledger: checkpoint (log cut short)"}.get(kind, "ledger: log " + kind)
    if name == LEDGER:
        return "ledger: checkpoint" if kind in ("write", "fsync", "truncate") else "ledger: " + kind
    if name == LEDGER + "-shm":
        return "ledger: shared index"
    return f"other: {kind} {name}"


# --- the checks

def post(path):
    conn = http.client.HTTPConnection("127.0.0.1", 8001, timeout=5)
    try:
        conn.request("POST", path, body=b"")
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def read_ledger(fs, scratch):
    """The claims (proof -> amount) of the ledger that survived, checked whole;
    None when the file is absent or is the corrupt one left in place."""
    src = fs.path(LEDGER)
    if not os.path.exists(src):
        return None
    with open(src, "rb") as f:
        head = f.read(len(GARBAGE))
    if head and GARBAGE.startswith(head):
        return None
    # A copy is read, so that SQLite's recovery on opening does not change
    # what the node will find.
    for name in os.listdir(scratch):
        os.remove(os.path.join(scratch, name))
    for suffix in ("", "-wal"):
        if os.path.exists(src + suffix):
            shutil.copyfile(src + suffix, os.path.join(scratch, LEDGER + suffix))
    if len(head) == 0 and not os.path.exists(src + "-wal"):
        return {}  # created, nothing written yet: SQLite begins it again
    db = sqlite3.connect(os.path.join(scratch, LEDGER))
    try:
        integrity = db.execute("PRAGMA integrity_check").fetchall()
        if integrity != [("ok",)]:
            raise Failure(f"the ledger fails SQLite's integrity check: {integrity}")
        # The tables are made one by one: a cut in the first creation may
        # leave some, and the next start makes the others.
        tables = {r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
        if not {"claims", "totals", "summary"} <= tables:
            if "claims" in tables and db.execute("SELECT count(*) FROM claims").fetchone()[0]:
                raise Failure(f"the ledger holds claims but only the tables {sorted(tables)}")
            return {}
        rows = dict(db.execute("SELECT proof, amount FROM claims").fetchall())
        summary = db.execute("SELECT amount, claims FROM summary").fetchall()
        buckets = db.execute("SELECT amount, claims FROM totals").fetchall()
    except sqlite3.DatabaseError as e:
        raise Failure(f"the ledger does not open: {e}")
    finally:
        db.close()
    total = sum(int(a) for a in rows.values())
    if rows or summary:
        if [(int(summary[0][0]), summary[0][1])] != [(total, len(rows))]:
            raise Failure(f"the summary {summary} disagrees with the rows: {total} in {len(rows)} claims")
        if (sum(int(a) for a, _ in buckets), sum(c for _, c in buckets)) != (total, len(rows)):
            raise Failure(f"the quarter-hour totals {buckets} disagree with the rows: {total} in {len(rows)} claims")
    return rows


def read_cache(fs):
    """The cache file's record as (amount, proof), or None when absent."""
    try:
        with open(fs.path(CACHE), "rb") as f:
            content = f.read()
    except FileNotFoundError:
        return None
    try:
        record = json.loads(content)
    except ValueError:
        raise Failure(f"the cache file is not one whole record: {content!r}")
    if not isinstance(record, dict) or set(record) - {"amount", "data", "nextClaimSeconds"} \
            or record.get("nextClaimSeconds", 0) != 0:
        raise Failure(f"the cache file holds no record the node stored: {content!r}")
    return record.get("amount"), record.get("data")


# --- the run

class Run:
    def __init__(self, fs, args, validator):
        self.fs, self.args, self.validator = fs, args, validator
        self.rng = random.Random(args.seed)
        # The copies of the ledger are read on a memory file system where
        # there is one: SQLite syncs as it closes them.
        self.scratch = tempfile.mkdtemp(prefix="rn-powercut-copy-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
        self.logged = []          # (amount, proof) of every claim logged since the file system was new
        self.cache = None         # the cache's record found at the last check
        self.garbage_left = False  # the corrupt ledger survived the last cut
        self.phases = collections.Counter()
        self.hows = collections.Counter()
        self.leftovers = set()     # temporary cache files a cut left behind
        self.done = 0              # cuts made

    def start_node(self):
        self.validator.gate.clear()
        return Node(workdir=self.fs.mount, own_dir=False)

    def open_gate(self, node, where):
        """Lets the node claim once its web server listens, or once a cut
        came first (the file system then holds everything up anyway)."""
        deadline = time.monotonic() + 15
        while self.fs.cuts.empty():
            try:
                wait_for_port(8001, timeout=0.05, proc=node.proc)
                break
            except AssertionError as e:
                if node.proc.poll() is not None or time.monotonic() > deadline:
                    raise Failure(f"{where}: the page does not answer ({e}); the node said:\n{node.stderr.text()}")
        self.validator.gate.set()

    def check_start(self, node, where):
        """The node started on what survived: the page answers, and the
        ledger is moved aside only when the corrupt file is still there."""
        self.open_gate(node, where)
        try:
            status, body = post("/api/node/status")
        except (AssertionError, OSError) as e:
            raise Failure(f"{where}: the page does not answer ({e}); the node said:\n{node.stderr.text()}")
        if status != 200:
            raise Failure(f"{where}: the status call answered {status}: {body!r}")
        # The ledger is opened before the first claim: a claim's lines show
        # that the opening is behind us.
        node.stderr.wait_for(r"Claim success!|ledger", timeout=15)
        moved = "ledger file corrupt, moved aside" in node.stderr.text()
        if moved != self.garbage_left:
            raise Failure(f"{where}: the ledger was {'' if moved else 'not '}moved aside; the node said:\n"
                          f"{node.stderr.text()}")
        if "ledger store error" in node.stderr.text():
            raise Failure(f"{where}: the ledger cannot be written; the node said:\n{node.stderr.text()}")

    def one_cut(self, number):
        began = time.monotonic()
        where = f"cut {number}"
        plan = self.rng.choices(PLANS, [p[-1] for p in PLANS])[0] if number > len(PLANS) else PLANS[number - 1]
        scenario, kind, glob, hows, largest, wait, _ = plan
        node = self.start_node()
        try:
            self.check_start(node, f"start after cut {number - 1}")
            if scenario != "steady":
                node.proc.send_signal(signal.SIGKILL)
                node.stop()
                self.fs.command("reset")
                self.logged, self.cache, self.garbage_left = [], None, False
                if scenario == "corrupt":
                    with open(self.fs.path(LEDGER), "wb") as f:
                        f.write(GARBAGE)
                        os.fsync(f.fileno())
                    d = os.open(self.fs.mount, os.O_RDONLY | os.O_DIRECTORY)
                    os.fsync(d)
                    os.close(d)
            how = self.rng.choice(hows) if hows else "now"
            if kind is not None:
                self.fs.command(f"arm {kind} {glob} {self.rng.randint(1, largest)} {how}")
            if scenario != "steady":
                node = self.start_node()
                self.open_gate(node, where)
            if kind is None:
                # A random moment within the first few claims.
                node.stderr.wait_for(r"Claim success!", count=self.rng.randint(1, 4), timeout=15)
                time.sleep(self.rng.uniform(0, 0.02))
                self.fs.command("cut")
            try:
                cut = self.fs.cuts.get(timeout=wait or 10)
            except queue.Empty:
                # The aimed operation did not come in time (no checkpoint
                # was due): cut where the node is.
                self.fs.command("disarm")
                self.fs.command("cut", may_fail=True)
                cut = self.fs.cuts.get(timeout=10)
            # The power is gone: the node does nothing more, and its
            # operations held since the cut fail once it is dead.
            node.proc.send_signal(signal.SIGKILL)
            self.fs.command("release")
        finally:
            node.stop()
        self.fs.command("reboot")

        run_logged = [(a, p) for a, p in CLAIM_LINES.findall(node.stderr.text())]
        self.logged += run_logged
        phase = phase_of(cut, scenario, bool(run_logged))
        self.done += 1
        self.phases[phase] += 1
        self.hows[cut["how"]] += 1
        if self.args.verbose:
            print(f"cut {number}: {time.monotonic() - began:.2f}s {scenario} {phase}, {cut['how']} {cut['op']};"
                  f" {len(run_logged)} claims logged", flush=True)
        where = (f"{where} ({phase}, {cut['how']} {cut['op']}; seed {self.args.seed}; "
                 f"kept: directory {cut['dir']}, files {cut['files']})")

        rows = read_ledger(self.fs, self.scratch)
        self.garbage_left = os.path.exists(self.fs.path(LEDGER)) and rows is None and scenario == "corrupt"
        if self.garbage_left and self.logged:
            raise Failure(f"{where}: the corrupt ledger is back in place, and the claims logged since are gone")
        rows = rows or {}
        lost = [p for _, p in self.logged if p not in rows]
        if lost:
            raise Failure(f"{where}: {len(lost)} logged claims are not in the ledger: {lost[:3]}")

        cache = read_cache(self.fs)
        before = [self.cache] if not run_logged else \
            [run_logged[-1]] + ([run_logged[-2]] if len(run_logged) > 1 else [self.cache])
        if cache not in before:
            raise Failure(f"{where}: the cache file holds {cache}, expected one of {before}")
        self.cache = cache
        self.leftovers |= {n for n in os.listdir(self.fs.mount) if n.startswith("." + CACHE + ".tmp")}

    def report(self, seconds):
        print(f"{self.done} cuts in {seconds:.0f}s, seed {self.args.seed}; cuts per phase:")
        for phase, n in sorted(self.phases.items()):
            print(f"  {n:4d}  {phase}")
        print("  how: " + ", ".join(f"{h} {n}" for h, n in sorted(self.hows.items())))
        print(f"  claims logged since the last new file system: {len(self.logged)}; "
              f"temporary cache files left behind by cuts: {len(self.leftovers)}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cuts", type=int, default=200)
    parser.add_argument("--seed", type=int, default=random.randrange(1 << 32))
    parser.add_argument("--verbose", action="store_true", help="print a line for each cut")
    args = parser.parse_args()

    fs_binary = os.environ.get("RN_FORGETFUL_FS") or os.path.join(BUILD_DIR, "tests", "powercut", "forgetful_fs")
    why = skipped_why(fs_binary)
    if why:
        skip(why)
    # A network namespace of its own keeps the fixed ports 8000 and 8001
    # away from every other test.
    if not os.environ.get("RN_NETNS"):
        if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
            skip("no private network namespace can be made here")
        os.execvp("unshare", ["unshare", "-n", "sh", "-c",
                              'ip link set lo up && RN_NETNS=1 exec "$0" "$@"', sys.executable] + sys.argv
                  + ["--seed", str(args.seed)])

    print(f"seed {args.seed} (powercut.py --seed {args.seed} repeats the plans and the choices of the cuts)")
    fs = ForgetfulFS(fs_binary, args.seed)
    run = Run(fs, args, None)
    began = time.monotonic()
    try:
        with Claims() as validator:
            run.validator = validator
            for number in range(1, args.cuts + 1):
                run.one_cut(number)
            # The start after the last cut is checked too.
            node = run.start_node()
            try:
                run.check_start(node, f"start after cut {args.cuts}")
            finally:
                node.stop()
            missed = [p for p in REQUIRED_PHASES if not run.phases[p]]
            if args.cuts >= COVERAGE_FROM and (missed or not run.hows["torn"]):
                raise Failure(f"no cut landed in: {', '.join(missed + ([] if run.hows['torn'] else ['a torn write']))}")
    except Failure as e:
        run.report(time.monotonic() - began)
        print("FAILED: " + str(e))
        return 1
    finally:
        fs.close()
        shutil.rmtree(run.scratch, ignore_errors=True)
    run.report(time.monotonic() - began)
    return 0


if __name__ == "__main__":
    sys.exit(main())
