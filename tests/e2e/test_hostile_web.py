"""Hostile clients against the node's web service: requests built to stop it
or to slip a second request past it, heads that never end, floods of
connections, pages of other sites that reach it through a name resolving to
loopback, and credentials or terminal controls that would show up in its
recovery entries."""

import os
import re
import resource
import selectors
import socket
import struct
import tempfile
import threading
import time
import unittest

from fake_validator import FakeValidator, claim_result
from harness import CACHE, Node, SharedNode, measuring_skipped, peak_rss_kib

PORT = 8001
WEB = ("127.0.0.1", PORT)
A_TXT = b"the a file\n"
SMUGGLED = b"SMUGGLED CONTENT\n"
SMUGGLE = b"GET /smuggled.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
STATUS_LINE = re.compile(rb"HTTP/1\.[01] (\d{3}) ")
# A claim with nothing to store, an hour apart: the web service alone is watched.
QUIET = claim_result(amount=None, next_claim_seconds=3600)


def make_workdir(big=False):
    workdir = tempfile.mkdtemp(prefix="rn-hostile-")
    dist = os.path.join(workdir, "web", "dist")
    os.makedirs(dist)
    for name, content in (("a.txt", A_TXT), ("smuggled.txt", SMUGGLED)):
        with open(os.path.join(dist, name), "wb") as f:
            f.write(content)
    if big:
        with open(os.path.join(dist, "big.bin"), "wb") as f:
            f.truncate(64 << 20)  # well past what loopback socket buffers hold
    return workdir


def start_node(*args, workdir=None, open_files=None):
    node = Node(*args, workdir=workdir or make_workdir(), open_files=open_files)
    node.own_dir = True
    return node


def wait_listening(addr=WEB, timeout=15.0):
    end = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection(addr, timeout=1).close()
            return
        except OSError:
            if time.monotonic() > end:
                raise AssertionError(f"nothing listens on {addr} within {timeout}s")
            time.sleep(0.02)


def exchange(raw, half_close=False, timeout=3.0, addr=WEB):
    """Sends `raw` (reading while sending) and reads until the server closes
    or `timeout` passes; returns (bytes read, whether the server closed)."""
    s = socket.create_connection(addr, timeout=timeout)
    s.setblocking(False)
    sel = selectors.DefaultSelector()
    sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
    data, sent, closed = b"", 0, False
    end = time.monotonic() + timeout
    try:
        while time.monotonic() < end:
            for _, ev in sel.select(max(0.0, end - time.monotonic())):
                if ev & selectors.EVENT_READ:
                    try:
                        chunk = s.recv(65536)
                    except BlockingIOError:
                        chunk = None
                    except ConnectionError:
                        chunk = b""
                    if chunk == b"":
                        return data, True
                    data += chunk or b""
                if ev & selectors.EVENT_WRITE and sent < len(raw):
                    try:
                        sent += s.send(raw[sent:sent + 65536])
                    except BlockingIOError:
                        pass
                    except ConnectionError:
                        sent = len(raw)  # the server stopped reading; its answer is what is left
                    if sent >= len(raw):
                        if half_close:
                            s.shutdown(socket.SHUT_WR)
                        sel.modify(s, selectors.EVENT_READ)
        return data, closed
    finally:
        sel.close()
        s.close()


def assert_serving(test):
    started = time.monotonic()
    status, data = request_status()
    test.assertEqual((status, data.endswith(A_TXT)), (200, True), data[:200])
    test.assertLess(time.monotonic() - started, 2.0)


def statuses(data):
    return [int(m) for m in STATUS_LINE.findall(data)]


def request_status(method="GET", path="/a.txt", host=b"127.0.0.1", version=b"HTTP/1.1", addr=WEB):
    head = b"%s %s %s\r\n" % (method.encode(), path.encode(), version)
    if host is not None:
        head += b"Host: " + host + b"\r\n"
    data, _ = exchange(head + b"Content-Length: 0\r\nConnection: close\r\n\r\n", addr=addr)
    got = statuses(data)
    return (got[0] if got else None), data


class FieldTooLarge(unittest.TestCase):
    """A node for each case: the fault looked for ends the service for good."""

    def test_a_field_the_parser_cannot_hold_ends_only_its_connection(self):
        big_value = b"GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + b"a" * 65536 + b"\r\n\r\n"
        big_name = b"GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n" + b"X" * (100 << 10) + b": 1\r\n\r\n"
        big_trailer = (b"POST /api/node/status HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                       b"5\r\nhello\r\n0\r\nX-Trailer: " + b"a" * (100 << 10) + b"\r\n\r\n")
        cases = [
            ("a header value of 64 KiB", big_value, 431),
            ("a header name of 100 KiB", big_name, 431),
            ("a trailer line of 100 KiB", big_trailer, None),  # answered before the body is read
        ]
        with FakeValidator(default=QUIET):
            for name, raw, status in cases:
                with self.subTest(name), start_node():
                    wait_listening()
                    data, closed = exchange(raw)
                    self.assertTrue(closed)
                    if status is not None:
                        self.assertEqual(statuses(data), [status], data[:200])
                    assert_serving(self)


class Parser(SharedNode, unittest.TestCase):
    """Requests one at a time against a node on the default address."""

    @classmethod
    def setUpClass(cls):
        cls.validator = FakeValidator(default=QUIET).__enter__()
        cls.node = start_node(workdir=make_workdir(big=True))
        cls.ready_or_stop(wait_listening)

    def test_a_request_head_is_bounded_at_64_kib(self):
        def head(total):
            lines = b"".join(b"X-Filler-%05d: %s\r\n" % (i, b"f" * 1000) for i in range(total // 1019))
            return b"GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n" + lines + b"\r\n"
        for size, status, closed in ((60 << 10, 200, False), (70 << 10, 431, True)):
            with self.subTest(size=size):
                data, was_closed = exchange(head(size), timeout=2.0)
                self.assertEqual((statuses(data), was_closed), ([status], closed), data[:200])
        assert_serving(self)

    def test_no_second_request_hides_in_a_body(self):
        cases = [
            # (name, request before the smuggled one, status of the one answer)
            ("unknown transfer coding", b"POST /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n"
             b"Transfer-Encoding: xchunked\r\n\r\n", 501),
            ("identity after chunked", b"POST /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n"
             b"Transfer-Encoding: chunked, identity\r\n\r\n", 501),
            ("identity beside Content-Length", b"POST /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n"
             b"Transfer-Encoding: identity\r\nContent-Length: 4\r\n\r\nabcd", 501),
            ("gzip under chunked", b"POST /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n"
             b"Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501),
            ("chunked on HTTP/1.0", b"POST /a.txt HTTP/1.0\r\nConnection: keep-alive\r\n"
             b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 404),
            ("chunked beside Content-Length", b"POST /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n"
             b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
            ("two Host headers", b"GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.2\r\n\r\n", 400),
            ("a blank inside Host", b"GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1 evil.example\r\n\r\n", 400),
        ]
        for name, raw, status in cases:
            with self.subTest(name):
                data, closed = exchange(raw + SMUGGLE)
                self.assertEqual(statuses(data), [status], data[:300])
                self.assertNotIn(SMUGGLED, data)
                self.assertTrue(closed, "the connection stayed open")

    def test_what_a_standard_server_also_accepts_or_refuses(self):
        status_post = b"POST /api/node/status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\nab"
        get_a = b"GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        with self.subTest("CR LF after a body"):
            data, _ = exchange(status_post + b"\r\n" + get_a, half_close=True)
            self.assertEqual(statuses(data), [200, 200], data)
            self.assertTrue(data.endswith(A_TXT), data)
        with self.subTest("HTTP/1.2"):
            data, _ = exchange(b"GET /a.txt HTTP/1.2\r\nHost: 127.0.0.1\r\n\r\n", half_close=True)
            self.assertTrue(data.startswith(b"HTTP/1.1 200 OK\r\n"), data)
            self.assertTrue(data.endswith(A_TXT), data)
        with self.subTest("OPTIONS *"):
            data, _ = exchange(b"OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", half_close=True)
            head, _, body = data.partition(b"\r\n\r\n")
            self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), data)
            self.assertIn(b"\r\nContent-Length: 0", head)
            self.assertNotIn(b"Access-Control", head)  # the server's own answer, not the pipeline's
            self.assertEqual(body, b"")
        with self.subTest("a target without its leading slash"):
            data, closed = exchange(b"GET a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            self.assertEqual((statuses(data), closed), ([400], True), data)
            self.assertNotIn(A_TXT, data)
        with self.subTest("an absolute target"):
            status, data = request_status(path="http://127.0.0.1:8001/a.txt")
            self.assertEqual(status, 200)
            self.assertTrue(data.endswith(A_TXT), data)

    def test_names_other_than_loopback_are_refused(self):
        cases = [
            (b"attacker.example:8001", 403),
            (b"attacker.example", 403),
            (b"localhost.attacker.example", 403),
            (b"127.0.0.1.attacker.example:8001", 403),
            (b"0.0.0.0:8001", 403),
            (b"localhost:8001", 200),
            (b"LocalHost", 200),
            (b"127.0.0.1:8001", 200),
            (b"127.9.8.7", 200),
            (b"[::1]:8001", 200),
            (b"[::1]", 200),
            (b"", 200),
        ]
        for host, status in cases:
            with self.subTest(host=host):
                got, data = request_status("POST", "/api/node/status", host=host)
                self.assertEqual(got, status, data)
                if status == 403:
                    self.assertNotIn(b'"Id"', data)
        with self.subTest("HTTP/1.0 without Host"):
            self.assertEqual(request_status("POST", "/api/node/status", host=None, version=b"HTTP/1.0")[0], 200)
        with self.subTest("HTTP/1.1 without Host"):
            self.assertEqual(request_status("POST", "/api/node/status", host=None)[0], 400)
        with self.subTest("the refusal is in the access log"):
            start = self.node.stdout.mark()
            request_status("GET", "/a.txt", host=b"attacker.example")
            self.node.stdout.search_after(r'\| 403 \|[^\n]*GET +"/a\.txt"\n', start)

    def test_recovery_entry_hides_credentials_and_terminal_controls(self):
        secrets = {
            "Authorization": "Bearer secret-1", "Token": "secret-2", "X-Api-Key": "secret-3",
            "X-Auth-Token": "secret-4", "X-Session-Id": "secret-5", "X-Password": "secret-6",
            "Cookie": "sid=secret-7", "X-Client-Secret": "secret-8",
        }
        head = b"GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        head += b"".join(b"%s: %s\r\n" % (k.encode(), v.encode()) for k, v in secrets.items())
        head += b"X-Note: red\xc2\x9b31mtext\ttab\r\n\r\n"
        start = self.node.stderr.mark()
        s = socket.create_connection(WEB, timeout=10)
        s.sendall(head)
        self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 200 OK\r\n"))
        # Unread data at the close makes the kernel answer the server's next bytes with a reset.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
        entry = self.node.stderr.search_after(r"GET /big\.bin HTTP/1\.1\r\n(.*?)\r\n\r\n\x1b\[0m\n", start)
        headers = entry[1] + "\r\n"
        for name, value in secrets.items():
            self.assertIn(f"{name}: *\r\n", headers)
            self.assertNotIn(value, entry[0])
        self.assertIn("X-Note: red\\u009b31mtext\\ttab\r\n", headers)
        self.assertNotIn("\u009b", entry[0])


class HeadTimeLimit(unittest.TestCase):
    def test_a_head_must_arrive_within_ten_seconds(self):
        why = measuring_skipped()
        if why:
            self.skipTest(f"time is not measured in {why}")
        with FakeValidator(default=QUIET), start_node():
            wait_listening()
            silent = socket.create_connection(WEB, timeout=15)
            dribbling = socket.create_connection(WEB, timeout=15)
            started = time.monotonic()
            head = b"GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"s" * 100
            closed = {}
            sel = selectors.DefaultSelector()
            sel.register(silent, selectors.EVENT_READ, "silent")
            sel.register(dribbling, selectors.EVENT_READ, "dribbling")
            sent = 0
            while len(closed) < 2 and time.monotonic() - started < 14:
                for key, _ in sel.select(0.5):
                    try:
                        data = key.fileobj.recv(4096)
                    except ConnectionError:
                        data = b""
                    self.assertEqual(data, b"", "no answer is expected")
                    closed[key.data] = time.monotonic() - started
                    sel.unregister(key.fileobj)
                if "dribbling" not in closed and sent < len(head):
                    dribbling.send(head[sent:sent + 1])  # a byte every half second
                    sent += 1
            sel.close()
            silent.close()
            dribbling.close()
            for name in ("silent", "dribbling"):
                self.assertIn(name, closed, f"the {name} connection is still open after 14 s")
                self.assertGreater(closed[name], 9.0, name)
                self.assertLess(closed[name], 12.0, name)
            assert_serving(self)


class OtherListenAddress(unittest.TestCase):
    def test_every_host_is_accepted_off_loopback(self):
        with FakeValidator(default=QUIET), start_node("--web-http", "0.0.0.0:%d" % PORT):
            wait_listening()
            for host in (b"attacker.example:8001", b"localhost", b"192.0.2.1"):
                with self.subTest(host=host):
                    self.assertEqual(request_status("POST", "/api/node/status", host=host)[0], 200)






class Flood:
    """Clients on a thread of their own: `holders` connections that send
    nothing and come back whenever the server closes them, and `heads`
    connections that send an endless request head, and come back too."""

    def __init__(self, holders, heads):
        self.sel = selectors.DefaultSelector()
        self.stop = threading.Event()
        self.reopened = 0
        self.block = b"".join(b"X-Filler-%04d: %s\r\n" % (i, b"f" * 1000) for i in range(64))
        for _ in range(holders):
            self.open("hold")
        for _ in range(heads):
            self.open("head")
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def open(self, kind):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(WEB)
        events = selectors.EVENT_READ | (selectors.EVENT_WRITE if kind == "head" else 0)
        self.sel.register(s, events, {"kind": kind, "started": False})

    def reopen(self, s, data):
        self.sel.unregister(s)
        s.close()
        self.reopened += 1
        self.open(data["kind"])

    def run(self):
        while not self.stop.is_set():
            for key, ev in self.sel.select(0.05):
                s, data = key.fileobj, key.data
                if ev & selectors.EVENT_READ:
                    try:
                        if s.recv(65536) == b"":
                            self.reopen(s, data)
                            continue
                    except BlockingIOError:
                        pass
                    except OSError:
                        self.reopen(s, data)
                        continue
                if ev & selectors.EVENT_WRITE:
                    try:
                        if not data["started"]:
                            s.send(b"GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n")
                            data["started"] = True
                        s.send(self.block)
                    except BlockingIOError:
                        pass
                    except OSError:
                        self.reopen(s, data)

    def close(self):
        self.stop.set()
        self.thread.join()
        for key in list(self.sel.get_map().values()):
            key.fileobj.close()
        self.sel.close()


class ConnectionFlood(SharedNode, unittest.TestCase):
    HOLDERS, HEADS = 2000, 400

    @classmethod
    def setUpClass(cls):
        why = measuring_skipped()
        if why:
            raise unittest.SkipTest(f"time and memory are not measured in {why}")
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = cls.HOLDERS + cls.HEADS + 256
        if hard != resource.RLIM_INFINITY and hard < want:
            raise unittest.SkipTest(f"the hard limit of open files ({hard}) leaves no room for the clients")
        cls.old_limit = (soft, hard)
        # A claim to store every second, so that stores happen during the flood.
        cls.validator = FakeValidator(default=claim_result("7", "", 1)).__enter__()
        # The node gets the limit of 1024 open files that service managers
        # and login shells commonly give, hard as well as soft, so that it
        # cannot raise it; this process holds thousands of sockets itself.
        cls.node = start_node(open_files=1024)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))
        def ready():
            wait_listening()
            # The second claim's lines come after the first claim's store.
            cls.node.stderr.wait_for(r"Next claim in 1s", count=2)
        cls.ready_or_stop(ready)

    def probe(self):
        """Seconds until a new client has its answer to the status call."""
        started = time.monotonic()
        data, _ = exchange(b"POST /api/node/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                           timeout=5.0)
        self.assertEqual(statuses(data), [200], data[:200])
        return time.monotonic() - started

    def test_holders_and_endless_heads_leave_room_for_a_new_client(self):
        # Endless heads alone fill no connection slot that others need, but
        # each holds a head's worth of memory; with the holders the server is
        # full and keeps making room.
        phases = [("endless heads", 0, self.HEADS), ("holders and endless heads", self.HOLDERS, self.HEADS)]
        for name, holders, heads in phases:
            with self.subTest(name):
                claims = self.validator.count()
                cache_before = os.stat(os.path.join(self.node.dir, CACHE)).st_mtime_ns
                flood = Flood(holders, heads)
                try:
                    time.sleep(1.0)  # the flood is under way: this is the load, not a synchronisation
                    waits = []
                    for _ in range(4):
                        waits.append(self.probe())
                        time.sleep(0.3)
                    # Claims go on, and so do the stores of the cache file:
                    # each store writes a new file (the inode number may come
                    # back, the time does not).
                    self.validator.wait_requests(claims + 2, timeout=5.0)
                    self.node.stderr.wait_for(r"Next claim in 1s", count=claims + 2, timeout=5.0)
                    cache_after = os.stat(os.path.join(self.node.dir, CACHE)).st_mtime_ns
                    peak = peak_rss_kib(self.node.proc.pid)
                finally:
                    flood.close()
                print(f"\n{name}: new client answered in {max(waits) * 1000:.0f} ms at worst, "
                      f"{flood.reopened} connections closed by the server, peak resident memory so far "
                      f"{peak / 1024:.1f} MiB", flush=True)
                self.assertLess(max(waits), 1.0)
                self.assertGreater(flood.reopened, 0)
                self.assertLess(peak, 48 * 1024)
                self.assertNotRegex(self.node.stderr.text(), r"(?i)too many open files")
                self.assertNotEqual(cache_after, cache_before, "no cache store during the flood")
                # Only the claim's four lines, never a store or server error.
                self.assertEqual({re.sub(r"\d+", "N", line[20:]) for line in self.node.stderr.text().splitlines()},
                                 {"Claim success!", "Amount: N", "Proof: ", "Next claim in Ns"})
                self.assertIsNone(self.node.proc.poll())
                self.assertLess(self.probe(), 1.0)


if __name__ == "__main__":
    unittest.main()
