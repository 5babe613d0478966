"""Clients that get a request under way and then stop: a body that never
ends, an answer that is never read. With the node full of them, a new client
is still answered: the node closes them first when it needs room, and ends
a body that does not come in time."""

import os
import selectors
import shutil
import socket
import tempfile
import time
import unittest

from fake_validator import FakeValidator, claim_result
from harness import WEB, Node, SharedNode, measuring_skipped

# The node keeps 64 of its open files for itself: this limit leaves room for
# 16 connections, so that a few dozen clients fill it.
OPEN_FILES = 80
CAP = OPEN_FILES - 64
INDEX = b"<!doctype html><title>page</title>\n"
QUIET = claim_result(amount=None, next_claim_seconds=3600)
CONTINUE = b"HTTP/1.1 100 Continue\r\n\r\n"
STUCK_POST = (b"POST /api/node/earnings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
              b"Content-Length: 100\r\nExpect: 100-continue\r\n\r\n")


def page_answered(timeout=3.0):
    """Whether GET / gets its page on a new connection (rather than a close)."""
    try:
        with socket.create_connection(WEB, timeout=timeout) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            data = b""
            while chunk := s.recv(65536):
                data += chunk
    except OSError:
        return False
    return data.startswith(b"HTTP/1.1 200 OK\r\n") and data.endswith(INDEX)


def seconds_until_page(deadline):
    """Seconds until GET / is answered, asking again while the node turns
    new clients away; None when it is not answered within `deadline`."""
    started = time.monotonic()
    while time.monotonic() - started < deadline:
        if page_answered():
            return time.monotonic() - started
        time.sleep(0.05)
    return None


def closed_by_server(s):
    """Reads what is there without waiting; True when the server closed
    (for a client that sent its whole request and was sent little)."""
    s.setblocking(False)
    try:
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                return True
    except BlockingIOError:
        return False
    except ConnectionError:
        return True
    finally:
        s.setblocking(True)


class StuckConnections(SharedNode, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        why = measuring_skipped()
        if why:
            raise unittest.SkipTest(f"time is not measured in {why}")
        workdir = tempfile.mkdtemp(prefix="rn-stuck-")
        dist = os.path.join(workdir, "web", "dist")
        os.makedirs(dist)
        with open(os.path.join(dist, "index.html"), "wb") as f:
            f.write(INDEX)
        with open(os.path.join(dist, "big.bin"), "wb") as f:
            f.truncate(64 << 20)  # far more than loopback sockets hold
        cls.validator = FakeValidator(default=QUIET).__enter__()
        try:
            cls.node = Node(workdir=workdir, own_dir=True, open_files=OPEN_FILES)
        except BaseException:
            shutil.rmtree(workdir, ignore_errors=True)
            cls.validator.__exit__(None, None, None)
            raise
        cls.ready_or_stop(lambda: cls.node.wait_listening(WEB[1]))

    def test_bodies_that_never_end(self):
        stuck, told_at = [], {}
        try:
            # Twice as many as fit, one after another: each is told to send
            # its body, sends the start of it, and stops.
            for _ in range(2 * CAP):
                s = socket.create_connection(WEB, timeout=5)
                stuck.append(s)
                s.sendall(STUCK_POST)
                answer = b""
                try:
                    while len(answer) < len(CONTINUE) and (chunk := s.recv(len(CONTINUE) - len(answer))):
                        answer += chunk
                except ConnectionError:
                    pass
                if answer == CONTINUE:
                    told_at[s] = time.monotonic()
                    s.sendall(b'{"limit":')
            # A client of the page takes the place of the one reading its
            # body longest, as each newcomer did.
            started = time.monotonic()
            answered = page_answered(timeout=1.0)
            print(f"\nGET / answered: {answered}, after {(time.monotonic() - started) * 1000:.0f} ms, beside "
                  f"{CAP} bodies that never end", flush=True)
            self.assertTrue(answered)
            self.assertLess(time.monotonic() - started, 1.0)
            self.assertEqual(len(told_at), 2 * CAP, "newcomers were turned away")
            self.assertEqual([closed_by_server(s) for s in stuck[:CAP + 1]], [True] * (CAP + 1))
            # The rest end at the body's time limit, counted from the request
            # to send it.
            open_ones = stuck[CAP + 1:]
            self.assertEqual([closed_by_server(s) for s in open_ones], [False] * len(open_ones))
            sel = selectors.DefaultSelector()
            for s in open_ones:
                sel.register(s, selectors.EVENT_READ)
            lasted = []
            while sel.get_map() and time.monotonic() - started < 15:
                for key, _ in sel.select(0.5):
                    if closed_by_server(key.fileobj):
                        lasted.append(time.monotonic() - told_at[key.fileobj])
                        sel.unregister(key.fileobj)
            sel.close()
            self.assertEqual(len(lasted), len(open_ones), "bodies still awaited after 15 s")
            print(f"the rest closed {min(lasted):.1f} to {max(lasted):.1f} s after being told to send", flush=True)
            self.assertGreater(min(lasted), 9.0)
            self.assertLess(max(lasted), 12.5)
            self.assertTrue(page_answered())
        finally:
            for s in stuck:
                s.close()

    def test_unread_answers(self):
        readers = []
        try:
            # As many downloads as fit, none read: their answers fill the
            # sockets and stop.
            for _ in range(CAP):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
                s.settimeout(5)
                s.connect(WEB)
                readers.append(s)
                s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                self.assertEqual(s.recv(9, socket.MSG_PEEK), b"HTTP/1.1 ")  # peeking takes nothing
            # Once one of them has made no progress for a second, it makes
            # room for the page's client.
            waited = seconds_until_page(deadline=5.0)
            self.assertIsNotNone(waited, "GET / not answered beside answers nobody reads")
            print(f"\nGET / answered after {waited * 1000:.0f} ms beside {CAP} answers nobody reads", flush=True)
            self.assertLess(waited, 3.0)
        finally:
            for s in readers:
                s.close()


if __name__ == "__main__":
    unittest.main()
