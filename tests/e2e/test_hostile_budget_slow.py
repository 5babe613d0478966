"""Sixty seconds of the worst a validator can send, while a client loads the
page's calls every second.

The validator answers at once, and as large as the node takes (8 MiB): proofs
and amounts of "<" (six bytes each once written as JSON), error texts of "<"
with terminal controls, amounts of digits, each with nextClaimSeconds 0, and
between them an ordinary claim. Throughout, the node must stay small (peak
resident memory), send no answer over 1 MiB in one piece, answer GET /
within 100 ms, grow its ledger by less than 16 KiB a claim, and after it is
killed, start again with the page up and the last cache file it could write
whole. Measured on the real program: skipped under sanitizers and under an
emulator."""

import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from fake_validator import Answer, FakeValidator
from harness import GOOD_ADDRESS, Node, WEB, measuring_skipped, peak_rss_kib, program, wait_for_port
from test_faults import proof

MIB = 1 << 20
RUN_SECONDS = 60.0
ANSWER_LIMIT = 8 * MIB  # the largest answer the node's client takes
PEAK_LIMIT_KIB = 48 * 1024
PIECE_LIMIT = MIB
PAGE_WITHIN_S = 0.1
LEDGER_PER_CLAIM = 16 * 1024
CACHE = "claimResponse-cache.json"
LEDGER = "claims.sqlite3"
SOURCE_DIR = os.environ.get("RN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))

# What the page asks for, as its scripts ask (web/dist): the status without
# a body or a type, the other routes as JSON.
JSON_TYPE = {"Content-Type": "application/json"}
PAGE_CALLS = [
    ("GET", "/", b"", {}),
    ("POST", "/api/node/status", b"", {}),
    ("POST", "/api/node/health", b"", JSON_TYPE),
    ("POST", "/api/node/earnings", b'{"days":30}', JSON_TYPE),
    ("POST", "/api/node/claims", b'{"before":0,"limit":20}', JSON_TYPE),
    ("GET", "/api/node/claims.csv", b"", {}),
    ("GET", "/metrics", b"", {}),
]


def filled(prefix, suffix, fill, size=ANSWER_LIMIT):
    """prefix + fill repeated whole + "<" to make up the rest + suffix,
    exactly `size` bytes."""
    room = size - len(prefix) - len(suffix)
    body = prefix + fill * (room // len(fill)) + b"<" * (room % len(fill)) + suffix
    assert len(body) == size, len(body)
    return body


def hostile_answers():
    """The large answers, built once: each exactly 8 MiB."""
    controls = b"\\u001b]0;owned\\u0007<&>"  # ESC and BEL as JSON escapes, then what JSON writers escape
    return [
        ("proof of <", Answer(body=filled(b'{"result":{"amount":"1","data":"', b'"}}', b"<"))),
        ("error of < and controls", Answer(body=filled(b'{"error":"', b'"}', controls))),
        ("amount of <", Answer(body=filled(b'{"result":{"amount":"', b'","nextClaimSeconds":0}}', b"<"))),
        ("error of <", Answer(status=500, body=filled(b'{"error":"', b'"}', b"<"))),
        ("amount of digits and proof of &",
         Answer(body=filled(b'{"result":{"amount":"' + b"9" * (4 * MIB) + b'","data":"', b'"}}', b"&"))),
    ]


class HostileValidator(FakeValidator):
    """Cycles through the large answers with an ordinary claim after each
    round, so that no three errors come in a row (which would pause the
    node for its claim interval). Remembers the ordinary claims it sent."""

    def __init__(self, answers):
        super().__init__()
        self.hostile = answers
        self.served = 0
        self.ordinary = []  # amounts of the ordinary claims, in the order sent

    def next_answer(self):
        with self.cond:
            n = self.served
            self.served += 1
            cycle = len(self.hostile) + 1
            if n % cycle < len(self.hostile):
                return self.hostile[n % cycle][1]
            amount = 1000 + n // cycle
            self.ordinary.append(amount)
        data = proof(GOOD_ADDRESS, amount, amount)
        return Answer(body=json.dumps({"result": {"amount": str(amount), "data": data}}))

    def last_ordinary(self, k):
        with self.cond:
            return self.ordinary[-k:]


class Call:
    """What one exchange with the node showed."""

    def __init__(self, method, path):
        self.method, self.path = method, path
        self.status = None
        self.headers = {}
        self.size = 0  # body bytes, after any chunk framing
        self.largest_piece = 0  # the whole body, or its largest chunk
        self.chunked = False
        self.seconds = None
        self.body = b""  # kept only while small
        self.error = None


def exchange(method, path, body=b"", headers=None, timeout=30.0):
    """One request on a connection of its own, read to its end with the
    framing looked at: the size of every chunk of a chunked answer is seen.
    The body is kept only up to 1 MiB."""
    call = Call(method, path)
    started = time.monotonic()
    try:
        with socket.create_connection(WEB, timeout=timeout) as s:
            head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:8001\r\nConnection: close\r\n"
            for k, v in (headers or {}).items():
                head += f"{k}: {v}\r\n"
            if method == "POST":
                head += f"Content-Length: {len(body)}\r\n"
            s.sendall(head.encode() + b"\r\n" + body)
            f = s.makefile("rb")
            status_line = f.readline(65536)
            if not status_line:
                raise OSError("connection closed before an answer")
            call.status = int(status_line.split()[1])
            while True:
                line = f.readline(65536)
                if line in (b"\r\n", b"\n", b""):
                    break
                k, _, v = line.decode("latin-1").partition(":")
                call.headers[k.strip().lower()] = v.strip()

            def take(n):
                left = n
                while left > 0:
                    piece = f.read(min(left, 1 << 16))
                    if not piece:
                        raise OSError(f"answer cut off with {left} bytes to come")
                    left -= len(piece)
                    if len(call.body) < MIB:
                        call.body += piece
                call.size += n

            if method == "HEAD" or call.status in (204, 304):
                pass
            elif "chunked" in call.headers.get("transfer-encoding", "").lower():
                call.chunked = True
                while True:
                    size_line = f.readline(65536)
                    if not size_line:
                        raise OSError("chunked answer cut off")
                    n = int(size_line.split(b";")[0].strip(), 16)
                    call.largest_piece = max(call.largest_piece, n)
                    if n == 0:
                        while f.readline(65536) not in (b"\r\n", b"\n", b""):
                            pass
                        break
                    take(n)
                    f.readline(65536)
            elif "content-length" in call.headers:
                n = int(call.headers["content-length"])
                call.largest_piece = n
                take(n)
            else:
                while True:
                    piece = f.read(1 << 16)
                    if not piece:
                        break
                    call.size += len(piece)
                    if len(call.body) < MIB:
                        call.body += piece
                call.largest_piece = call.size
    except (OSError, ValueError, IndexError) as e:
        call.error = f"{type(e).__name__}: {e}"
    call.seconds = time.monotonic() - started
    return call


def timed_by_curl(path):
    """GET of `path`, timed by curl in a process of its own: the test's own
    threads, which read hundreds of megabytes of log meanwhile, would add
    their waits for Python's interpreter lock to the figure."""
    call = Call("GET", path)
    try:
        out = subprocess.run(["curl", "-sS", "--noproxy", "*", "-o", "/dev/null", "--max-time", "30",
                              "-w", "%{http_code} %{size_download} %{time_total}",
                              f"http://{WEB[0]}:{WEB[1]}{path}"],
                             capture_output=True, text=True, timeout=40)
        if out.returncode != 0:
            raise OSError(out.stderr.strip())
        code, size, seconds = out.stdout.split()
        call.status, call.size, call.seconds = int(code), int(size), float(seconds)
        call.largest_piece = call.size
    except (OSError, subprocess.TimeoutExpired, ValueError) as e:
        call.error = repr(e)
    return call


class CountingLog:
    """The node's standard error, read as fast as it comes and counted, not
    kept: the node logs every proof and error whole, megabytes a line. Keeps
    the last 64 KiB for messages."""

    MARK = b" Claim success!\n"

    def __init__(self, pipe):
        self.pipe = pipe
        self.successes = 0
        self.bytes = 0
        self.tail = b""
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._pump, daemon=True)
        self.thread.start()

    def _pump(self):
        carry = b""
        while True:
            chunk = os.read(self.pipe.fileno(), 1 << 20)
            if not chunk:
                return
            data = carry + chunk
            found = data.count(self.MARK)
            carry = data[-(len(self.MARK) - 1):]
            with self.lock:
                self.successes += found
                self.bytes += len(chunk)
                self.tail = (self.tail + chunk)[-65536:]

    def snapshot(self):
        with self.lock:
            return self.successes, self.bytes


def ledger_bytes(workdir):
    total = 0
    for suffix in ("", "-wal"):
        try:
            total += os.path.getsize(os.path.join(workdir, LEDGER + suffix))
        except FileNotFoundError:
            pass
    return total


@unittest.skipIf(measuring_skipped(), "the real program's memory and times are not measured here")
class HostileValidatorRun(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="rn-hostile-run-")
        self.addCleanup(shutil.rmtree, self.workdir, True)
        shutil.copytree(os.path.join(SOURCE_DIR, "web", "dist"), os.path.join(self.workdir, "web", "dist"))

    def test_sixty_seconds_of_the_worst_answers(self):
        answers = hostile_answers()
        calls = []  # every Call, in the order they ended
        calls_lock = threading.Lock()
        stop = threading.Event()

        def route_loop(method, path, body, headers):
            # Each route is asked again a second after the last ask began,
            # or at once when the answer took longer, as the page does.
            next_at = time.monotonic()
            while not stop.is_set():
                call = timed_by_curl(path) if path == "/" else exchange(method, path, body, headers)
                with calls_lock:
                    calls.append(call)
                next_at = max(next_at + 1.0, time.monotonic())
                stop.wait(max(0.0, next_at - time.monotonic()))

        with HostileValidator(answers) as v:
            proc = subprocess.Popen(program() + ["-b", GOOD_ADDRESS], cwd=self.workdir, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            log = CountingLog(proc.stderr)
            try:
                wait_for_port(proc=proc)
                loops = [threading.Thread(target=route_loop, args=c, daemon=True) for c in PAGE_CALLS]
                started = time.monotonic()
                for t in loops:
                    t.start()
                stop.wait(RUN_SECONDS)
                stop.set()
                for t in loops:
                    t.join(timeout=40)
                seconds = time.monotonic() - started
                alive = proc.poll() is None
                peak = peak_rss_kib(proc.pid) if alive else None
                successes, log_bytes = log.snapshot()
                served = v.served
                last_ordinary = v.last_ordinary(2)
            finally:
                if proc.poll() is None:
                    proc.send_signal(signal.SIGKILL)
                proc.wait(timeout=10)
                log.thread.join(timeout=10)
                proc.stderr.close()

        self.assertTrue(alive, log.tail.decode("utf-8", "replace")[-2000:])
        ledger = self.ledger_after_kill()
        per_claim = ledger / max(successes, 1)

        # The figures, for the record, before any judgement.
        pages = [c for c in calls if c.path == "/"]
        report = [f"\n{seconds:.1f} s: {served} answers from the validator, {successes} claims logged, "
                  f"{log_bytes / MIB:.0f} MiB of log; peak resident memory {peak} KiB; "
                  f"ledger {ledger} bytes, {per_claim:.0f} bytes a claim"]
        for method, path, _, _ in PAGE_CALLS:
            mine = [c for c in calls if c.path == path]
            done = [c for c in mine if c.error is None]
            worst = max((c.seconds for c in mine), default=0)
            piece = max((c.largest_piece for c in done), default=0)
            size = max((c.size for c in done), default=0)
            statuses = sorted({c.status for c in done})
            report.append(f"  {method} {path}: {len(mine)} calls, {len(mine) - len(done)} failed, "
                          f"statuses {statuses}, slowest {worst * 1000:.0f} ms, largest answer {size} bytes, "
                          f"largest piece {piece} bytes")
        print("\n".join(report), file=sys.stderr)

        failed = [f"{c.method} {c.path}: {c.error}" for c in calls if c.error is not None]
        self.assertEqual(failed, [], "calls that got no whole answer")
        self.assertGreaterEqual(served, 2 * (len(answers) + 1), "the validator was asked too rarely to mean much")
        self.assertLess(peak, PEAK_LIMIT_KIB, f"peak resident memory {peak} KiB")
        pieces = [f"{c.method} {c.path}: {c.largest_piece} bytes" for c in calls if c.largest_piece > PIECE_LIMIT]
        self.assertEqual(pieces, [], "answers over 1 MiB in one piece")
        slow = [round(c.seconds * 1000) for c in pages if c.seconds > PAGE_WITHIN_S]
        self.assertGreaterEqual(len(pages), RUN_SECONDS * 0.5, "GET / was asked too rarely")
        self.assertEqual(slow, [], f"GET / answers slower than 100 ms, of {len(pages)}")
        self.assertGreater(successes, 0)
        self.assertLess(per_claim, LEDGER_PER_CLAIM, f"{ledger} bytes of ledger for {successes} claims")

        self.restart_shows(last_ordinary)

    def ledger_after_kill(self):
        """The ledger's size with its log folded in, as the next start would
        leave it."""
        path = os.path.join(self.workdir, LEDGER)
        if os.path.exists(path):
            db = sqlite3.connect(path)
            try:
                db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
            finally:
                db.close()
        return ledger_bytes(self.workdir)

    def restart_shows(self, last_ordinary):
        """The cache file holds an ordinary claim, the last or (when the kill
        came between its log lines and its store) the one before; a node
        started on it serves the page and shows that claim."""
        with open(os.path.join(self.workdir, CACHE), "rb") as f:
            content = f.read()
        self.assertLessEqual(len(content), MIB)
        cached = json.loads(content)
        self.assertIn(int(cached["amount"]), last_ordinary, content[:200])
        with FakeValidator(default=Answer(body='{"error":"later"}')), Node(workdir=self.workdir, own_dir=False) as node:
            wait_for_port(proc=node.proc)
            status = exchange("POST", "/api/node/status")
            self.assertEqual(status.status, 200, status.body[:300])
            self.assertEqual(json.loads(status.body)["Amount"], int(cached["amount"]))
            page = exchange("GET", "/")
            self.assertEqual(page.status, 200)


if __name__ == "__main__":
    unittest.main()
