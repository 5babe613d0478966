"""The claim ledger (claims.sqlite3) and the calls that show it, driven as a
process: the health record through grants and failures, each granted claim
kept once across restarts, claims that disagree with their proofs, a ledger
that cannot be written, a corrupt one, and a kill in the middle of stores."""

import csv
import http.client
import io
import json
import os
import random
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from fake_validator import Answer, FakeValidator, claim_result
from harness import GOOD_ADDRESS, Node, STAMP, WEB, mount_small_tmpfs
from test_faults import proof, wait_for_port

LEDGER = "claims.sqlite3"
OTHER = "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359"


def call(method, path, body=b"", timeout=5.0, headers=None):
    """One request to the node; returns (status, headers, body bytes). A
    POST says its body is JSON, as the page's scripts do, unless `headers`
    says otherwise."""
    if headers is None:
        headers = {"Content-Type": "application/json"} if method == "POST" else {}
    conn = http.client.HTTPConnection(*WEB, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers)
        resp = conn.getresponse()
        return resp.status, dict(resp.getheaders()), resp.read()
    finally:
        conn.close()


def post_json(path, body=b""):
    status, _, data = call("POST", path, body.encode() if isinstance(body, str) else body)
    return status, json.loads(data)


def health():
    status, answer = post_json("/api/node/health")
    assert status == 200, answer
    return answer


def health_when(state, timeout=5.0):
    """The health answer once it shows `state` (the loop sets it a moment
    after its log lines)."""
    deadline = time.monotonic() + timeout
    while (h := health())["state"] != state:
        if time.monotonic() > deadline:
            raise AssertionError(f"health never showed {state!r}; last: {h}")
        time.sleep(0.02)
    return h


def ledger_rows(directory):
    """The claims table, oldest first, read with SQLite itself."""
    db = sqlite3.connect(f"file:{os.path.join(directory, LEDGER)}?mode=ro", uri=True)
    try:
        return db.execute("SELECT time, id, amount, proof, recipient, proof_amount, checked, reason"
                          " FROM claims ORDER BY rowid").fetchall()
    finally:
        db.close()


def success_lines(amount, data, seconds):
    return (rf"^{STAMP}Claim success!\n{STAMP}Amount: {re.escape(amount)}\n"
            rf"{STAMP}Proof: {re.escape(data)}\n{STAMP}Next claim in {seconds}s\n")


class WorkDir(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="rn-ledger-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class HealthTest(WorkDir):
    def test_health_follows_grants_and_failures(self):
        a, b = proof(GOOD_ADDRESS, 10, 1), proof(GOOD_ADDRESS, 20, 2)
        with FakeValidator(claim_result("10", a, 1), Answer(body='{"error":"validator busy"}'),
                           Answer(body=claim_result("20", b, 3600).body, delay=2.0)) as v, \
                Node(workdir=self.dir) as node:
            wait_for_port()
            v.wait_requests(3)
            # The third attempt is under way, a retry after one failure; the
            # first success shows too.
            h = health()
            self.assertEqual(h["state"], "retrying")
            self.assertEqual(h["failuresInRow"], 1)
            self.assertEqual(h["lastError"], "validator busy")
            self.assertGreater(h["errorSince"], 0)
            self.assertGreater(h["lastSuccess"], 0)
            self.assertEqual(h["nextAttempt"], 0)
            self.assertEqual(h["version"], "v0.1.0")
            self.assertLessEqual(h["startTime"], h["lastSuccess"])
            self.assertEqual(h["ledgerError"], "")
            first_success = h["lastSuccess"]
            node.stderr.wait_for(r"Next claim in 3600s")
            h = health_when("waiting")
            self.assertEqual((h["failuresInRow"], h["lastError"], h["errorSince"]), (0, "", 0))
            self.assertGreaterEqual(h["lastSuccess"], first_success)
            self.assertIn(h["nextAttempt"] - h["lastSuccess"], (3600, 3601))
            self.assertGreaterEqual(h["roundTripMs"], 1900)  # the answer took two seconds
            self.assertLessEqual(abs(h["now"] - time.time()), 2)
            self.assertEqual(list(h), ["state", "lastAttempt", "lastSuccess", "failuresInRow", "lastError",
                                       "errorSince", "nextAttempt", "roundTripMs", "version", "startTime",
                                       "now", "ledgerError"])
        self.assertEqual([r[3] for r in ledger_rows(self.dir)], [a, b])

    def test_three_failures_back_off(self):
        with FakeValidator(default=Answer(body='{"error":"claim refused"}')), Node(workdir=self.dir) as node:
            wait_for_port()
            node.stderr.wait_for(rf"^{STAMP}claim refused$", count=3)
            h = health_when("backing-off")
            self.assertEqual(h["failuresInRow"], 3)
            self.assertEqual(h["lastError"], "claim refused")
            self.assertEqual(h["lastSuccess"], 0)
            self.assertIn(h["nextAttempt"] - h["lastAttempt"], (300, 301))


class LedgerTest(WorkDir):
    def test_each_granted_claim_is_kept_once_across_restarts(self):
        a, b, c = (proof(GOOD_ADDRESS, n, n) for n in (1, 2, 3))
        with FakeValidator(claim_result("1", a, 0), claim_result("2", b, 3600)), Node(workdir=self.dir) as node:
            node.stderr.wait_for(r"Next claim in 3600s")
        # The validator hands out the last claim again after the restart.
        # This node runs in a zone a half-hour off whose date differs from
        # UTC's now: its days end at its own midnight.
        utc_seconds = time.time() % 86400
        tz, offset = ("XST+11:30", -11.5 * 3600) if utc_seconds < 11 * 3600 else ("XST-13:30", 13.5 * 3600)
        with FakeValidator(claim_result("2", b, 0), claim_result("3", c, 3600)), \
                Node(workdir=self.dir, env={"TZ": tz}) as node:
            wait_for_port()
            node.stderr.wait_for(r"Next claim in 3600s")
            status, page = post_json("/api/node/claims", '{"limit":2}')
            self.assertEqual(status, 200)
            self.assertEqual([(r["rowid"], r["proof"], r["amount"], r["checked"]) for r in page["claims"]],
                             [(3, c, "3", True), (2, b, "2", True)])
            self.assertEqual(page["nextBefore"], 2)
            status, page = post_json("/api/node/claims", '{"before":2,"limit":2}')
            self.assertEqual([r["rowid"] for r in page["claims"]], [1])
            self.assertEqual(page["nextBefore"], 0)
            local_date = time.strftime("%Y-%m-%d", time.gmtime(time.time() + offset))
            self.assertNotEqual(local_date, time.strftime("%Y-%m-%d", time.gmtime()))
            status, earnings = post_json("/api/node/earnings", '{"days":2}')
            self.assertEqual(status, 200)
            self.assertEqual(earnings["days"][-1]["date"], local_date)
            self.assertEqual([d["amount"] for d in earnings["days"]][-1], "6")
            self.assertEqual((earnings["allTime"], earnings["today"], earnings["claims"], earnings["unchecked"]),
                             ("6", "6", 3, 0))
        self.assertEqual([r[3] for r in ledger_rows(self.dir)], [a, b, c])

    def test_claims_that_disagree_with_their_proofs_are_kept_unchecked(self):
        differs, other = proof(GOOD_ADDRESS, 1000, 5), proof(OTHER, 7, 6)
        big = str(2**256 - 1)
        fine = proof(GOOD_ADDRESS.lower(), 2**256 - 1, 7)
        with FakeValidator(claim_result("1500000000000000000", differs, 0), claim_result("7", other, 0),
                           claim_result(big, fine, 0), claim_result("5", "not a proof", 3600)), \
                Node(workdir=self.dir) as node:
            wait_for_port()
            node.stderr.wait_for(success_lines("1500000000000000000", differs, 0) + success_lines("7", other, 0)
                                 + success_lines(big, fine, 0) + success_lines("5", "not a proof", 3600))
            # Only the usual four lines per claim: nothing about the ledger.
            self.assertEqual(len(node.stderr.text().splitlines()), 16)
            status, page = post_json("/api/node/claims")
            rows = {r["id"]: r for r in page["claims"]}
            self.assertEqual((rows[5]["checked"], rows[5]["reason"]),
                             (False, "amount differs from proof: 1500000000000000000 vs 1000"))
            self.assertEqual(rows[5]["proofAmount"], "1000")
            self.assertEqual((rows[6]["checked"], rows[6]["reason"], rows[6]["recipient"]),
                             (False, f"proof pays {OTHER}", OTHER))
            self.assertEqual((rows[7]["checked"], rows[7]["reason"], rows[7]["recipient"]), (True, "", GOOD_ADDRESS))
            self.assertEqual((rows[0]["checked"], rows[0]["reason"]),
                             (False, "proof does not decode: illegal base64 data at input byte 3"))
            status, earnings = post_json("/api/node/earnings", "")
            self.assertEqual(len(earnings["days"]), 30)
            self.assertEqual(earnings["allTime"], str(2**256 - 1 + 1500000000000000000 + 7 + 5))
            self.assertEqual((earnings["claims"], earnings["unchecked"]), (4, 3))

            status, headers, body = call("GET", "/api/node/claims.csv")
            self.assertEqual(status, 200)
            self.assertEqual(headers["Content-Type"], "text/csv; charset=utf-8")
            self.assertEqual(headers["Content-Disposition"], 'attachment; filename="claims.csv"')
            text = body.decode()
            self.assertTrue(text.startswith("time,id,amount,recipient,proof_amount,checked,reason,proof\r\n"))
            self.assertEqual(text.count("\r\n"), 5)
            table = list(csv.reader(io.StringIO(text, newline="")))
            self.assertEqual(table[1][1:7], ["5", "1500000000000000000", GOOD_ADDRESS, "1000", "false",
                                             "amount differs from proof: 1500000000000000000 vs 1000"])
            self.assertRegex(table[1][0], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
            self.assertEqual(table[3][2], big)
            self.assertEqual(table[4][7], "not a proof")

    def test_the_csv_export_streams_every_row_once_in_order(self):
        # The export is read and sent a few hundred rows at a time; a ledger
        # of several such chunks must come out whole, in order, nothing twice.
        fill = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "ledger_fill.py")
        subprocess.run([sys.executable, fill, os.path.join(self.dir, LEDGER), "--rows", "1100", "--days", "5"],
                       check=True, capture_output=True)
        db = sqlite3.connect(os.path.join(self.dir, LEDGER))
        try:
            want = [[time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(r[0])), str(r[1]), r[2], r[3], r[4],
                     "true" if r[5] else "false", r[6], r[7]] for r in db.execute(
                "SELECT time, id, amount, recipient, proof_amount, checked, reason, proof FROM claims ORDER BY rowid")]
        finally:
            db.close()
        with FakeValidator(default=Answer(body='{"error":"no claim"}')), Node(workdir=self.dir):
            wait_for_port()
            status, _, body = call("GET", "/api/node/claims.csv", timeout=30)
        self.assertEqual(status, 200)
        table = list(csv.reader(io.StringIO(body.decode(), newline="")))
        self.assertEqual(table[0], ["time", "id", "amount", "recipient", "proof_amount", "checked", "reason", "proof"])
        self.assertEqual(len(table) - 1, len(want))
        self.assertEqual(table[1:], want)

    def test_bad_bodies_get_400_naming_the_field(self):
        with FakeValidator(default=claim_result("1", "", 3600)), Node(workdir=self.dir):
            wait_for_port()
            for path, body, error in (("/api/node/earnings", '{"days":0}', "days: must be an integer from 1 to 3660"),
                                      ("/api/node/claims", '{"limit":"5"}', "limit: must be an integer from 1 to 500"),
                                      ("/api/node/claims", "[", "body: unexpected end of JSON input")):
                status, headers, data = call("POST", path, body.encode())
                self.assertEqual((status, json.loads(data)), (400, {"error": error}), path)
                self.assertNotIn("Access-Control-Allow-Origin", headers)

    def test_a_corrupt_file_is_moved_aside(self):
        garbage = b"this is no database" * 500
        with open(os.path.join(self.dir, LEDGER), "wb") as f:
            f.write(garbage)
        a = proof(GOOD_ADDRESS, 3, 3)
        with FakeValidator(claim_result("3", a, 3600)), Node(workdir=self.dir) as node:
            moved = node.stderr.wait_for(rf"^{STAMP}ledger file corrupt, moved aside to ({LEDGER}\.corrupt-\d+)$")[0]
            node.stderr.wait_for(success_lines("3", a, 3600))
        with open(os.path.join(self.dir, moved), "rb") as f:
            self.assertEqual(f.read(), garbage)
        self.assertEqual([r[3] for r in ledger_rows(self.dir)], [a])


ADDED_CALLS = (("POST", "/api/node/health", b""), ("POST", "/api/node/earnings", b'{"days":1}'),
               ("POST", "/api/node/claims", b'{"limit":5}'), ("GET", "/api/node/claims.csv", b""),
               ("HEAD", "/api/node/claims.csv", b""), ("GET", "/metrics", b""), ("HEAD", "/metrics", b""))
STATUS_CORS = {
    "Access-Control-Allow-Methods": "GET, POST, OPTIONS, PUT, PATCH, DELETE",
    "Access-Control-Allow-Headers": "Origin,X-Requested-With,content-type,Authorization,Unix,Accept,Token",
    "Access-Control-Allow-Credentials": "true",
    "Access-Control-Allow-Origin": "*",
}


class OtherSitesTest(WorkDir):
    """The calls added beside the status call carry the operator's history: a
    page on another site must not read them, nor frame the status page."""

    def test_added_calls_send_no_cors_headers_and_take_only_json(self):
        os.makedirs(os.path.join(self.dir, "web", "dist"))
        for name, text in (("index.html", "<!doctype html><title>page</title>"), ("app.js", "let a = 1;")):
            with open(os.path.join(self.dir, "web", "dist", name), "w") as f:
                f.write(text)
        with FakeValidator(default=claim_result("1", "", 3600)), Node(workdir=self.dir):
            wait_for_port()
            for method, path, body in ADDED_CALLS:
                status, headers, _ = call(method, path, body, headers={
                    "Origin": "https://evil.example", **({"Content-Type": "application/json"} if method == "POST" else {})})
                self.assertEqual(status, 200, path)
                self.assertEqual([h for h in headers if h.lower().startswith("access-control-")], [], path)
                self.assertEqual(headers["X-Content-Type-Options"], "nosniff", path)
                self.assertEqual(headers["Content-Security-Policy"], "default-src 'none'; frame-ancestors 'none'", path)
            # A page on another site can send these without asking first: they are refused.
            for _, path, body in ADDED_CALLS[:3]:
                for content_type in (None, "text/plain", "application/x-www-form-urlencoded",
                                     "multipart/form-data; boundary=x", "application/jsonp"):
                    status, headers, data = call("POST", path, body,
                                                 headers={} if content_type is None else {"Content-Type": content_type})
                    self.assertEqual((status, json.loads(data)), (415, {"error": "content type must be application/json"}),
                                     (path, content_type))
                    self.assertNotIn("Access-Control-Allow-Origin", headers)
                status, _, _ = call("POST", path, body, headers={"Content-Type": "Application/JSON ; charset=utf-8"})
                self.assertEqual(status, 200, path)
            # HEAD of the export: the GET's head, no body.
            get = call("GET", "/api/node/claims.csv")
            head = call("HEAD", "/api/node/claims.csv")
            self.assertEqual((head[0], head[2]), (200, b""))
            for name in ("Content-Type", "Content-Disposition"):
                self.assertEqual(head[1][name], get[1][name])
            # The status call keeps its four CORS headers and nothing more.
            status, headers, _ = call("POST", "/api/node/status", headers={"Origin": "https://evil.example"})
            self.assertEqual(status, 200)
            self.assertEqual({k: v for k, v in headers.items() if k.startswith("Access-Control-")}, STATUS_CORS)
            self.assertNotIn("Content-Security-Policy", headers)
            self.assertNotIn("X-Content-Type-Options", headers)
            # The page's files: their CORS headers as before, and a policy that keeps them out of frames.
            for path in ("/", "/app.js", "/missing.js"):
                status, headers, _ = call("GET", path)
                self.assertEqual(status, 404 if path == "/missing.js" else 200, path)
                self.assertEqual({k: v for k, v in headers.items() if k.startswith("Access-Control-")}, STATUS_CORS)
                self.assertIn("frame-ancestors 'none'", headers["Content-Security-Policy"], path)
                self.assertEqual(headers["X-Content-Type-Options"], "nosniff", path)

    def test_a_ledger_locked_elsewhere_holds_up_nothing(self):
        # Another program (the sqlite3 tool, a backup) holds the file locked
        # exclusively when the node starts: the web server's one thread must
        # not wait on it.
        with FakeValidator(claim_result("4", proof(GOOD_ADDRESS, 4, 4), 3600)), Node(workdir=self.dir) as node:
            node.stderr.wait_for(r"Next claim in 3600s")
        other = sqlite3.connect(os.path.join(self.dir, LEDGER), isolation_level=None)
        other.execute("PRAGMA locking_mode=EXCLUSIVE")
        other.execute("BEGIN EXCLUSIVE")
        other.execute("INSERT INTO attempts(time, outcome, error) VALUES(9, 'failure', 'held')")
        try:
            with FakeValidator(default=Answer(body='{"error":"later"}')), Node(workdir=self.dir):
                wait_for_port()
                for method, path, body, want in (("POST", "/api/node/earnings", b'{"days":1}', 503),
                                                 ("POST", "/api/node/claims", b"{}", 503),
                                                 ("GET", "/api/node/claims.csv", b"", 503),
                                                 ("GET", "/metrics", b"", 200),
                                                 ("POST", "/api/node/health", b"", 200),
                                                 ("POST", "/api/node/status", b"", 200),
                                                 ("GET", "/", b"", 404)):
                    start = time.monotonic()
                    status, headers, data = call(method, path, body)
                    took = time.monotonic() - start
                    self.assertEqual(status, want, path)
                    # The reader gives up after a quarter of a second; SQLite's
                    # busy timeout would make it seconds.
                    self.assertLess(took, 1.0, path)
                    if want == 503:
                        self.assertTrue(json.loads(data)["error"].startswith("ledger busy: "), data)
                # While a ledger call waits for the lock, the page is served.
                slow = threading.Thread(target=call, args=("POST", "/api/node/claims", b"{}"))
                slow.start()
                start = time.monotonic()
                self.assertEqual(call("GET", "/")[0], 404)
                self.assertLess(time.monotonic() - start, 0.1)
                slow.join()
                other.execute("ROLLBACK")
                other.close()
                other = None
                status, _, data = call("POST", "/api/node/earnings", b'{"days":1}')
                self.assertEqual((status, json.loads(data)["claims"]), (200, 1))
        finally:
            if other is not None:
                other.close()


class FreshClaims(FakeValidator):
    """Grants a new claim, with a proof of its own, to every request."""

    n = 0

    def next_answer(self):
        with self.cond:
            self.n += 1
            return claim_result(str(self.n), proof(GOOD_ADDRESS, self.n, self.n), 0)


class KillTest(WorkDir):
    def test_a_kill_during_stores_loses_no_logged_claim(self):
        # Each claim is in the ledger before its lines are logged, so every
        # proof the log shows must be there after a kill at any moment: ten
        # kills at random points of the store cycle, on one ledger file.
        seed = random.randrange(1 << 32)
        rng = random.Random(seed)
        for kills in range(10):
            with FreshClaims() as v:
                node = Node(workdir=self.dir)
                try:
                    v.wait_requests(rng.randint(5, 40), timeout=30)
                    time.sleep(rng.uniform(0, 0.005))
                    node.proc.send_signal(signal.SIGKILL)
                    node.proc.wait(timeout=10)
                finally:
                    node.stop()
            logged = re.findall(rf"^{STAMP}Proof: (\S+)$", node.stderr.text(), re.M)
            db = sqlite3.connect(os.path.join(self.dir, LEDGER))
            try:
                self.assertEqual(db.execute("PRAGMA integrity_check").fetchone(), ("ok",))
                # The node keeps the file in write-ahead-log mode, which the
                # file itself records.
                self.assertEqual(db.execute("PRAGMA journal_mode").fetchone(), ("wal",))
                rows = db.execute("SELECT proof, amount FROM claims").fetchall()
                total, count = db.execute("SELECT amount, claims FROM summary").fetchone()
                bucket_claims, bucket_amounts = db.execute("SELECT sum(claims), group_concat(amount) FROM totals").fetchone()
            finally:
                db.close()
            where = f"kill {kills + 1}, seed {seed}"
            stored = {r[0] for r in rows}
            self.assertEqual(set(logged) - stored, set(), where)
            # The validator numbers its claims from 1 again after each kill,
            # so the first proofs come again: they are not stored twice.
            self.assertEqual(len(rows), len(stored), where)
            # The totals change in the row's own transaction: a kill never
            # leaves them out of step.
            self.assertEqual((int(total), count), (sum(int(r[1]) for r in rows), len(rows)), where)
            self.assertEqual(bucket_claims, len(rows), where)
            self.assertEqual(sum(int(a) for a in bucket_amounts.split(",")), int(total), where)


def run(*argv):
    return subprocess.run(argv, capture_output=True, text=True)


class UnwritableLedgerTest(unittest.TestCase):
    """The working directory is a small tmpfs that turns read-only or full."""

    def setUp(self):
        self.dir = mount_small_tmpfs(self, "rn-ledger-ro-", "size=512k,mode=0755")

    def tearDown(self):
        run("umount", self.dir)
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_read_only_then_writable_again(self):
        r = run("mount", "-o", "remount,ro", self.dir)
        if r.returncode != 0:
            self.skipTest("cannot remount read-only: " + r.stderr.strip())
        answers = [claim_result(str(n), proof(GOOD_ADDRESS, n, n), 1) for n in range(1, 40)]
        with FakeValidator(*answers) as v, Node(workdir=self.dir) as node:
            wait_for_port()
            error = node.stderr.wait_for(rf"^{STAMP}ledger store error: (.*)$")[0]
            self.assertEqual(error, f"open {LEDGER}: unable to open database file")
            node.stderr.wait_for(r"Next claim in 1s", count=2)  # the loop goes on
            self.assertEqual(health()["ledgerError"], error)
            self.assertEqual(run("mount", "-o", "remount,rw", self.dir).returncode, 0)
            node.stderr.wait_for(rf"^{STAMP}ledger store recovered$")
            count = v.count()
            node.stderr.wait_for(r"Next claim in 1s", count=count + 1)
            self.assertEqual(health()["ledgerError"], "")
            self.assertEqual(len(re.findall("ledger store error", node.stderr.text())), 1)
            self.assertIsNone(node.proc.poll())
        rows = ledger_rows(self.dir)
        self.assertGreaterEqual(len(rows), 1)

    def test_full(self):
        with FakeValidator(default=claim_result("1", "", 1)), Node(workdir=self.dir) as node:
            wait_for_port()
            node.stderr.wait_for(r"Next claim in 1s")
            with open(os.path.join(self.dir, "filler"), "wb", buffering=0) as f:
                try:
                    while True:
                        f.write(b"\0" * 4096)
                except OSError:
                    pass
            # Claims without a proof are all kept, so every claim needs room.
            node.stderr.wait_for(rf"^{STAMP}ledger store error: .*full", timeout=20)
            node.stderr.wait_for(r"Next claim in 1s", count=node.stderr.text().count("Next claim in 1s") + 2,
                                 timeout=20)
            self.assertIn("full", health()["ledgerError"])
            self.assertIsNone(node.proc.poll())
            os.remove(os.path.join(self.dir, "filler"))
            node.stderr.wait_for(rf"^{STAMP}ledger store recovered$", timeout=20)


if __name__ == "__main__":
    unittest.main()
