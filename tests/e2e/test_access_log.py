"""The access log and recovery layers as the running node shows them: one
line on standard output per request (none for the trailing-slash redirect),
colours only on a terminal that is not dumb, and a client that goes away in
the middle of a large static file leaving the short entry on standard error
and the "Error #01:" line in the access log."""

import os
import re
import socket
import struct
import tempfile
import unittest

import harness
from harness import BUILD_DIR

BINARY = os.path.join(BUILD_DIR, "reward-node")
DEADLINE = 15.0
BIG_SIZE = 64 << 20  # well past what loopback socket buffers hold

LINE = re.compile(
    r"\[RN\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \|(?P<sc>\x1b\[[0-9;]+m)? (?P<status>\d{3}) (?:\x1b\[0m)?\| "
    r" *(?P<latency>\d[0-9.]*(?:ns|µs|ms|s)|\d[0-9hms.]*s) \| *(?P<ip>[^ \n]*) \|"
    r"(?P<mc>\x1b\[[0-9;]+m)? (?P<method>[A-Z]+) *(?:\x1b\[0m)? (?P<path>\"[^\n]*\")\n"
)


class Node(harness.Node):
    """The node in a temporary working directory with web/dist filled in, its
    web service on a free port."""

    def __init__(self, stdout_tty=False, term="xterm"):
        workdir = tempfile.mkdtemp(prefix="rn-log-")
        dist = os.path.join(workdir, "web", "dist")
        os.makedirs(dist)
        with open(os.path.join(dist, "index.html"), "w") as f:
            f.write("<!doctype html><title>node</title>\n")
        with open(os.path.join(dist, "big.bin"), "wb") as f:
            f.truncate(BIG_SIZE)
        self.port = harness.free_port()
        super().__init__("--web-http", "127.0.0.1:%d" % self.port, workdir=workdir, own_dir=True,
                         env={"TERM": term, "NO_COLOR": None}, stdout_tty=stdout_tty)
        try:
            self.wait_listening(self.port, timeout=DEADLINE)
        except AssertionError:
            self.stop()
            raise

    def request(self, method, path, headers=()):
        """Sends one request and returns the status line and the rest."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=DEADLINE) as s:
            head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" % (method, path)
            head += "".join("%s: %s\r\n" % h for h in headers)
            s.sendall((head + "\r\n").encode())
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        status, _, rest = data.partition(b"\r\n")
        return status.decode(), rest


class AccessLog(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.access(BINARY, os.X_OK):
            raise AssertionError("no reward-node in RN_BUILD_DIR=%r" % BUILD_DIR)
        cls.node = Node()

    @classmethod
    def tearDownClass(cls):
        cls.node.stop()

    def test_unrouted_request_is_logged_with_404(self):
        cases = [
            ("PUT", "/api/node/status", '"/api/node/status"'),
            # CONNECT names a host: the URL it makes has no path, or the one
            # after the authority.
            ("CONNECT", "127.0.0.1:80", '""'),
            ("CONNECT", "127.0.0.1:80/x?y=1", '"/x?y=1"'),
        ]
        for method, target, path in cases:
            with self.subTest(method=method, target=target):
                start = self.node.stdout.mark()
                status, _ = self.node.request(method, target)
                self.assertEqual(status, "HTTP/1.1 404 Not Found")
                m = self.node.stdout.search_after(LINE.pattern, start)
                self.assertEqual((m["status"], m["method"], m["path"], m["ip"]), ("404", method, path, "127.0.0.1"))
                self.assertIsNone(m["sc"], "no colours when standard output is a pipe")

    def test_query_and_escapes_in_the_path(self):
        start = self.node.stdout.mark()
        status, _ = self.node.request("GET", "/no%20such%22file%0A?b=1")
        self.assertEqual(status, "HTTP/1.1 404 Not Found")
        m = self.node.stdout.search_after(LINE.pattern, start)
        self.assertEqual(m["path"], r'"/no such\"file\n?b=1"')

    def test_trailing_slash_redirect_is_not_logged(self):
        start = self.node.stdout.mark()
        status, rest = self.node.request("POST", "/api/node/status/")
        self.assertEqual(status, "HTTP/1.1 307 Temporary Redirect")
        self.assertIn(b"\r\nLocation: /api/node/status\r\n", b"\r\n" + rest)
        # A request after it: its line is the first one the log shows.
        self.node.request("GET", "/after-redirect")
        m = self.node.stdout.search_after(LINE.pattern, start)
        self.assertEqual(m["path"], '"/after-redirect"')

    def test_forwarding_header_from_loopback_peer(self):
        start = self.node.stdout.mark()
        self.node.request("GET", "/fwd", [("X-Forwarded-For", "203.0.113.7, 10.0.0.1")])
        self.assertEqual(self.node.stdout.search_after(LINE.pattern, start)["ip"], "203.0.113.7")

    def test_client_gone_mid_file_leaves_short_entry_and_error_line(self):
        out_start, err_start = self.node.stdout.mark(), self.node.stderr.mark()
        s = socket.create_connection(("127.0.0.1", self.node.port), timeout=DEADLINE)
        s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: sid=secret\r\n\r\n")
        first = s.recv(4096)
        self.assertTrue(first.startswith(b"HTTP/1.1 200 OK\r\n"), first[:100])
        # Unread data at the close makes the kernel answer with a reset.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()

        vanished = r"write tcp 127\.0\.0\.1:\d+->127\.0\.0\.1:\d+: (?:broken pipe|connection reset by peer)"
        entry = self.node.stderr.search_after(
            r"\n\n\x1b\[31m\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (" + vanished + r")\n"
            r"GET /big\.bin HTTP/1\.1\r\n(.*?)\r\n\r\n\x1b\[0m\n", err_start)
        self.assertIn("Cookie: *\r\n", entry[2] + "\r\n")
        self.assertNotIn("secret", entry[0])
        line = self.node.stdout.search_after(LINE.pattern + r"Error #01: ([^\n]*)\n", out_start)
        self.assertEqual((line["status"], line["path"]), ("200", '"/big.bin"'))
        self.assertEqual(line[line.re.groups], entry[1])


class Colours(unittest.TestCase):
    """Colours only when standard output is a terminal and TERM is not dumb."""

    def line_on_terminal(self, term):
        node = Node(stdout_tty=True, term=term)
        try:
            node.request("GET", "/colour")
            return node.stdout.search_after(LINE.pattern.replace(r"\n", r"\r?\n"))
        finally:
            node.stop()

    def test_terminal(self):
        m = self.line_on_terminal("xterm")
        self.assertEqual((m["sc"], m["mc"]), ("\x1b[90;43m", "\x1b[97;44m"))

    def test_dumb_terminal(self):
        m = self.line_on_terminal("dumb")
        self.assertIsNone(m["sc"])
        self.assertNotIn("\x1b", m[0])


if __name__ == "__main__":
    unittest.main()
