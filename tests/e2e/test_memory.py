"""The node gives memory back after a burst of connections: a thousand
kept-alive clients that each asked for the status once and then went away
must not leave the process holding their memory. Measured on the real
program, so it is skipped under sanitizers (their own allocator) and under
an emulator (RN_EMULATOR)."""

import os
import resource
import socket
import time
import unittest

from fake_validator import FakeValidator, claim_result
from harness import Node, WEB, measuring_skipped, wait_for_port

REQUEST = b"POST /api/node/status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"
CONNECTIONS = 1000
SLACK_KIB = 1024  # how far above the level before the burst the node may stay
WITHIN_S = 5.0


def anonymous_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Anonymous:"):
                return int(line.split()[1])
    raise AssertionError("no Anonymous line")


def socket_count(pid):
    """The sockets the process holds open."""
    fd_dir = f"/proc/{pid}/fd"
    count = 0
    for name in os.listdir(fd_dir):
        try:
            count += os.readlink(os.path.join(fd_dir, name)).startswith("socket:")
        except FileNotFoundError:
            pass
    return count


def read_answer(s):
    """Reads one answer with a Content-Length; returns its bytes."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise AssertionError(f"connection closed after {data!r}")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n") if line.lower().startswith(b"content-length:"))
    while len(body) < length:
        body += s.recv(65536)
    return head + b"\r\n\r\n" + body


@unittest.skipIf(measuring_skipped(), "memory of the real program is not measured here (an emulator or a sanitizer build)")
@unittest.skipUnless(os.path.exists("/proc/self/smaps_rollup"), "no /proc/PID/smaps_rollup here")
class MemoryAfterBurstTest(unittest.TestCase):
    def setUp(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = CONNECTIONS + 512
        if hard != resource.RLIM_INFINITY and hard < want:
            self.skipTest(f"the hard limit of open files ({hard}) leaves no room for {CONNECTIONS} connections")
        self.old_limit = (soft, hard)
        # The node inherits the limit: it needs a descriptor per client too.
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))
        self.validator = FakeValidator(default=claim_result("1", "", 3600)).__enter__()
        self.node = Node()
        wait_for_port()

    def tearDown(self):
        self.node.stop()
        self.validator.__exit__(None, None, None)
        resource.setrlimit(resource.RLIMIT_NOFILE, self.old_limit)

    def test_a_thousand_connections_leave_nothing_behind(self):
        pid = self.node.proc.pid
        # The claim and a few requests first, so that what the node builds
        # once is there before the level is taken.
        self.node.stderr.wait_for("Claim success!")
        idle_sockets = socket_count(pid)
        for _ in range(3):
            with socket.create_connection(WEB, timeout=5) as s:
                s.sendall(REQUEST)
                read_answer(s)
        # The level is taken once the node has let those connections go.
        deadline = time.monotonic() + 5
        while socket_count(pid) > idle_sockets and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertLessEqual(socket_count(pid), idle_sockets, "the node still holds the first three connections")
        before = anonymous_kib(pid)

        clients = []
        try:
            for _ in range(CONNECTIONS):
                s = socket.create_connection(WEB, timeout=10)
                s.sendall(REQUEST)
                clients.append(s)
            answers = [read_answer(s) for s in clients]
            self.assertTrue(all(a.startswith(b"HTTP/1.1 200 OK\r\n") for a in answers))
            during = anonymous_kib(pid)
        finally:
            for s in clients:
                s.close()

        end = time.monotonic() + WITHIN_S
        after = anonymous_kib(pid)
        while after > before + SLACK_KIB and time.monotonic() < end:
            time.sleep(0.25)
            after = anonymous_kib(pid)
        self.assertLessEqual(after, before + SLACK_KIB,
                             f"anonymous memory {before} KiB before {CONNECTIONS} connections, {during} KiB "
                             f"while they were open, still {after} KiB {WITHIN_S:.0f} s after they closed")


if __name__ == "__main__":
    unittest.main()
