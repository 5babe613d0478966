"""The node under a service manager's eye, with a fake NOTIFY_SOCKET: READY=1
once the page listens (or cannot), STATUS= lines as the loop moves, and
WATCHDOG=1 at half of WATCHDOG_USEC while the process runs, none while it is
stopped."""

import os
import re
import shutil
import signal
import socket
import tempfile
import threading
import time
import unittest

from fake_validator import Answer, FakeValidator, claim_result
from harness import Node, WEB, measuring_skipped





class FakeManager:
    """A Unix datagram socket that keeps every message with its arrival time."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.messages = []  # (monotonic time, text)
        self.cond = threading.Condition()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        while True:
            try:
                data = self.sock.recv(4096)
            except OSError:
                return
            with self.cond:
                self.messages.append((time.monotonic(), data.decode()))
                self.cond.notify_all()

    def wait_for(self, text, count=1, timeout=15.0):
        """Waits for `count` messages equal to `text` (or starting with it,
        when it ends with '='); returns their times."""
        def matching():
            return [t for t, m in self.messages if m == text or (text.endswith("=") and m.startswith(text))]
        end = time.monotonic() + timeout
        with self.cond:
            while len(found := matching()) < count:
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {count}x {text!r} within {timeout}s; got {self.messages}")
                self.cond.wait(left)
            return found

    def texts(self):
        with self.cond:
            return [m for _, m in self.messages]

    def pings_between(self, start, end):
        with self.cond:
            return [t for t, m in self.messages if m == "WATCHDOG=1" and start <= t <= end]

    def close(self):
        self.sock.close()


class NotifyTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="rn-notify-")
        self.manager = FakeManager(os.path.join(self.dir, "notify"))
        self.env = {"NOTIFY_SOCKET": os.path.join(self.dir, "notify"), "WATCHDOG_USEC": "1000000"}

    def tearDown(self):
        self.manager.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_ready_after_the_listen_then_status_lines(self):
        with FakeValidator(claim_result("1", "", 3600)), Node(env=self.env):
            self.manager.wait_for("READY=1")
            # Taken at once, without waiting: the page listened before READY=1.
            socket.create_connection(WEB, timeout=1).close()
            self.manager.wait_for("STATUS=waiting 3600s for the next claim")
            texts = self.manager.texts()
            self.assertEqual(texts.count("READY=1"), 1)
            self.assertIn("STATUS=claiming", texts)
            self.assertLess(texts.index("STATUS=claiming"), texts.index("STATUS=waiting 3600s for the next claim"))

    def test_ready_when_the_page_cannot_listen_and_back_off_status(self):
        taken = socket.socket()
        taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        taken.bind(WEB)
        taken.listen()
        try:
            with FakeValidator(default=Answer(body='{"error":"claim refused"}')), Node(env=self.env) as node:
                self.manager.wait_for("READY=1")
                self.manager.wait_for("STATUS=backing off 300s after 3 failures in a row: claim refused")
                # The loop goes on alone, and the watchdog is fed for it.
                self.manager.wait_for("WATCHDOG=1", count=2)
                self.assertIsNone(node.proc.poll())
        finally:
            taken.close()

    def test_pings_at_half_the_interval_and_none_while_stopped(self):
        with FakeValidator(claim_result("1", "", 3600)), Node(env=self.env) as node:
            self.manager.wait_for("READY=1")
            times = self.manager.wait_for("WATCHDOG=1", count=6)
            gaps = [b - a for a, b in zip(times, times[1:])]
            if not measuring_skipped():
                for gap in gaps:
                    self.assertGreater(gap, 0.3, gaps)
                    self.assertLess(gap, 0.8, gaps)

            node.proc.send_signal(signal.SIGSTOP)
            stopped = time.monotonic()
            time.sleep(2.5)
            resumed = time.monotonic()
            node.proc.send_signal(signal.SIGCONT)
            # A datagram the kernel took before the stop may still arrive
            # just after it; none comes later while stopped.
            self.assertEqual(self.manager.pings_between(stopped + 0.2, resumed), [])
            count = len(self.manager.wait_for("WATCHDOG=1"))
            after = self.manager.wait_for("WATCHDOG=1", count=count + 1, timeout=5)[-1]
            if not measuring_skipped():
                self.assertLess(after - resumed, 1.5)


if __name__ == "__main__":
    unittest.main()
