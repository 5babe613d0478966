"""Faults the node must ride out while running unattended.

Validator side: a broken, endless, compressed-wrong or redirecting answer
gives one error line and the loop claims again. Disk side: a full or
read-only cache directory makes the store log its error while the slot
still takes the claim and the old file stays whole. Web side: idle and slow
clients, a huge request body and malformed request lines neither stop the
server nor make it buffer."""

import base64
import gzip
import http.client
import json
import os
import resource
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import zlib

from fake_validator import Answer, FakeValidator, claim_result
from harness import GOOD_ADDRESS, STAMP, WEB, Node, SharedNode, mount_small_tmpfs, wait_for_port

URL = "http://127.0.0.1:8000/rpc/v1"
CACHE = "claimResponse-cache.json"
MINT_SELECTOR = bytes.fromhex("b2f8c625")  # first bytes of Keccak-256("mint(address,uint256,uint32,uint8,bytes)")
LATER = Answer(body='{"error":"later"}')


# --- helpers (LATER is also used by test_slow_timeout)

def proof(to_hex, amount, claim_id, version=1, sig=b"\x11" * 65):
    """A claim proof the node decodes: the mint call's bytes in hexadecimal,
    zlib-compressed, in Base64."""
    def word(n):
        return n.to_bytes(32, "big")
    padded_sig = sig + b"\x00" * (-len(sig) % 32)
    call = (MINT_SELECTOR + word(int(to_hex, 16)) + word(amount) + word(claim_id) + word(version)
            + word(5 * 32) + word(len(sig)) + padded_sig)
    return base64.b64encode(zlib.compress(call.hex().encode())).decode()


class StreamedAnswer(Answer):
    """An answer of `size` bytes, written in 1 MiB pieces and never held whole."""

    def __init__(self, size):
        super().__init__()
        self.size = size


class StreamingValidator(FakeValidator):
    """The fake validator that also knows StreamedAnswer."""

    streamed = 0  # bytes of the last streamed answer that went out

    def answer(self, h, a):
        if not isinstance(a, StreamedAnswer):
            try:
                return super().answer(h, a)
            except OSError:
                h.close_connection = True  # the node gave up on a slow answer
                return None
        piece = b"[" + b"1," * (512 * 1024 - 1) + b"1"
        h.send_response(200)
        h.send_header("Content-Type", "application/json")
        h.send_header("Content-Length", str(a.size))
        h.end_headers()
        h.close_connection = True
        sent = 0
        try:
            while sent < a.size:
                part = piece[: min(len(piece), a.size - sent)]
                h.wfile.write(part)
                sent += len(part)
        except OSError:
            pass  # the node stopped reading, as it should
        self.streamed = sent
        return None


def lines_before_success(stream, timeout=20.0):
    """Waits for the first success and returns the log lines written before it."""
    stream.wait_for(rf"^{STAMP}Claim success!$", timeout=timeout)
    text = stream.text()
    return text[: text.index("Claim success!")].splitlines()[:-1]


def post_status(timeout=5.0):
    """POST /api/node/status; returns (status, body bytes)."""
    conn = http.client.HTTPConnection(*WEB, timeout=timeout)
    try:
        conn.request("POST", "/api/node/status", body=b"")
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def vm_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS line")


# --- validator faults

GZIPPED = gzip.compress(b'{"result":{"amount":"1","data":"' + b"x" * 64 + b'"}}')


def gzip_answer(body):
    """A 200 answer that says it is gzip and carries `body` as it is. The
    fake validator closes the connection after a raw answer, so the answer
    says so: the node then takes a new one for its next attempt."""
    return Answer(raw=b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nConnection: close\r\nContent-Length: %d\r\n\r\n"
                  % len(body)
                  + body)


class ValidatorFaultTest(unittest.TestCase):
    """Each fault is followed by a good answer: exactly one line for the
    fault, then the success of the next attempt."""

    CASES = [
        ("reset in the middle of the body",
         [Answer(body='{"result":{"amount":"9","data":"' + "a" * 20000 + '"}}', reset=True)], r".+"),
        # The tenth redirect is the last the client follows: an eleventh
        # request would take the success below and leave no error line.
        ("redirected again and again",
         [Answer(status=307, headers={"Location": f"/r{i}"}) for i in range(1, 11)],
         r'Post "http://127\.0\.0\.1:8000/r10": stopped after 10 redirects'),
        ("corrupt gzip",
         [gzip_answer(b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xffgarbage-garbage!")],
         "gzip: corrupt compressed data"),
        ("gzip cut in the middle", [gzip_answer(GZIPPED[:20])], "unexpected EOF"),
        # The JSON inside is whole; only the CRC-32 and length are missing.
        ("gzip without its trailer", [gzip_answer(GZIPPED[:-8])], "unexpected EOF"),
        ("gzip with a wrong CRC", [gzip_answer(GZIPPED[:-8] + b"\0\0\0\0" + GZIPPED[-4:])],
         "gzip: invalid checksum"),
        ("a 100 MB answer", [StreamedAnswer(100 << 20)],
         rf'Post "{URL}": answer body larger than 8388608 bytes'),
    ]

    def test_one_line_per_fault_then_the_loop_goes_on(self):
        for name, fault, expected in self.CASES:
            # Scripted before the node starts, which may claim at once.
            with self.subTest(name), StreamingValidator(*fault, claim_result("3", "", 3600), default=LATER) as v, \
                    Node() as node:
                before = lines_before_success(node.stderr)
                self.assertEqual(len(before), 1, before)
                self.assertRegex(before[0], rf"^{STAMP}{expected}$")
                self.assertNotIn("later", before[0])
                self.assertEqual(node.proc.poll(), None)
                if isinstance(fault[0], StreamedAnswer):
                    self.assertLess(v.streamed, 100 << 20, "the node read the whole answer")


# --- cache directory faults

def run(*argv):
    return subprocess.run(argv, capture_output=True, text=True)


class CacheDirectoryFaultTest(unittest.TestCase):
    """The node's working directory is a small tmpfs that is full or read-only."""

    OLD = {"amount": "5", "data": proof(GOOD_ADDRESS, 5, 1), "nextClaimSeconds": 60}

    def setUp(self):
        self.dir = mount_small_tmpfs(self, "rn-faults-", "size=256k,mode=0755")
        self.old_text = json.dumps(self.OLD, indent=4)
        with open(os.path.join(self.dir, CACHE), "w") as f:
            f.write(self.old_text)

    def tearDown(self):
        run("umount", self.dir)
        shutil.rmtree(self.dir, ignore_errors=True)

    def fill(self):
        with open(os.path.join(self.dir, "filler"), "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0" * 4096)
            except OSError:
                pass

    def check_store_fails_but_slot_updates(self, error_rx):
        new_proof = proof(GOOD_ADDRESS, 10**21, 42)
        with FakeValidator(default=claim_result("1000000000000000000000", new_proof, 1)) as v, \
                Node(workdir=self.dir) as node:
            wait_for_port(WEB[1])
            node.stderr.wait_for(rf"^{STAMP}Next claim in 1s\n{STAMP}{error_rx}$")
            status, body = post_status()
            self.assertEqual(status, 200, body)
            answer = json.loads(body)
            self.assertEqual((answer["Data"], answer["Amount"], answer["Id"]), (new_proof, 10**21, 42))
            # The loop goes on: the next claim, the same failure, no crash.
            node.stderr.wait_for(rf"^{STAMP}{error_rx}$", count=2)
            self.assertGreaterEqual(v.count(), 2)
            self.assertIsNone(node.proc.poll())
        with open(os.path.join(self.dir, CACHE)) as f:
            self.assertEqual(f.read(), self.old_text)
        left = {n for n in os.listdir(self.dir) if not n.startswith("claims.sqlite3")}  # the ledger's own files
        self.assertEqual(left - {CACHE, "filler"}, set(), "a temporary file was left")

    def test_full(self):
        self.fill()
        self.check_store_fails_but_slot_updates(rf"\w+ {CACHE}: no space left on device")

    def test_read_only(self):
        r = run("mount", "-o", "remount,ro", self.dir)
        if r.returncode != 0:
            self.skipTest("cannot remount read-only: " + r.stderr.strip())
        self.check_store_fails_but_slot_updates(rf"\w+ {CACHE}: read-only file system")


# --- web side faults

class WebFaultTest(SharedNode, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        cls.old_limit = (soft, hard)
        cls.hard = hard
        cls.validator = FakeValidator(default=claim_result("1", "", 3600)).__enter__()
        # The node starts with the soft limit of 1024 descriptors that service
        # managers and login shells commonly give; the hard limit is left as it is.
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(1024, soft), hard))
        try:
            cls.node = Node()
        finally:
            # This process holds thousands of client sockets itself.
            want = 8192 if hard == resource.RLIM_INFINITY else min(8192, hard)
            resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))
        cls.ready_or_stop(lambda: wait_for_port(WEB[1]))

    def assertServing(self, within=2.0):
        started = time.monotonic()
        status, _ = post_status(timeout=within + 3)
        self.assertEqual(status, 200)
        self.assertLess(time.monotonic() - started, within)

    def test_two_thousand_idle_connections(self):
        if self.hard != resource.RLIM_INFINITY and self.hard < 4096:
            self.skipTest(f"the hard limit of open files ({self.hard}) leaves no room for 2,000 connections")
        idle = []
        try:
            for _ in range(2000):
                idle.append(socket.create_connection(WEB, timeout=5))
            # Half of them begin a request and stop there.
            for s in idle[::2]:
                s.sendall(b"POST /api/node/status HTTP/1.1\r\nHost: 127.0.0.1\r\n")
            self.assertServing()
            self.assertIsNone(self.node.proc.poll())
        finally:
            for s in idle:
                s.close()
        self.assertServing()

    def test_a_request_sent_byte_by_byte(self):
        request = b"POST /api/node/status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"
        slow = socket.create_connection(WEB, timeout=10)
        stop = threading.Event()

        # A byte every 0.2 s keeps the request unfinished for the whole test;
        # a server that waited for it would stop answering the others.
        def trickle():
            for b in request:
                if stop.wait(0.2):
                    return
                slow.sendall(bytes([b]))

        t = threading.Thread(target=trickle, daemon=True)
        t.start()
        try:
            for _ in range(5):
                self.assertServing(within=0.5)
                time.sleep(0.2)
        finally:
            stop.set()
            t.join()
            slow.close()

    def test_a_one_gigabyte_body_is_not_buffered(self):
        pid = self.node.proc.pid
        base = vm_rss_kib(pid)
        size = 1 << 30
        s = socket.create_connection(WEB, timeout=10)
        peak = base
        sent = 0
        try:
            s.sendall(b"POST /api/node/status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % size)
            chunk = b"x" * (1 << 20)
            try:
                while sent < size:
                    s.sendall(chunk)
                    sent += len(chunk)
                    if sent % (64 << 20) == 0:
                        peak = max(peak, vm_rss_kib(pid))
            except OSError:
                pass  # the server answered and closed instead of reading it all
            peak = max(peak, vm_rss_kib(pid))
            answer = b""
            try:
                while b"\r\n\r\n" not in answer:
                    part = s.recv(65536)
                    if not part:
                        break
                    answer += part
            except OSError:
                pass
        finally:
            s.close()
        # Either the whole body went through or the server stopped reading it:
        # in both cases its memory must not follow the body's size.
        self.assertLess(peak - base, 32 * 1024, f"RSS grew from {base} KiB to {peak} KiB after {sent} bytes")
        if answer:
            self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer[:100])
        self.assertServing()

    def test_malformed_request_lines_get_400(self):
        lines = [b"GARBAGE", b"GET", b"GET /", b"GET / HTTP/1.1 extra", b"GET  / HTTP/1.1", b"\x00\x01\x02",
                 b"GET / HTTX/1.1", b"G\x7fT / HTTP/1.1", b"GET / HTTP/1.1\r\nHost x"]
        for line in lines:
            with self.subTest(line):
                s = socket.create_connection(WEB, timeout=5)
                try:
                    s.sendall(line + b"\r\n\r\n")
                    answer = b""
                    while True:
                        part = s.recv(4096)
                        if not part:
                            break
                        answer += part
                finally:
                    s.close()
                self.assertRegex(answer, rb"^HTTP/1\.1 400 ")
        self.assertServing()


if __name__ == "__main__":
    unittest.main()
