"""The node's web service as a process: the status call, the trailing-slash
redirect, the CORS layer on 404 answers, and how the node goes on when its
web service cannot start."""

import base64
import http.client
import json
import os
import socket
import tempfile
import threading
import time
import unittest
import zlib

from fake_validator import Answer, FakeValidator, claim_result
from harness import GOOD_ADDRESS, Node, free_port, wait_for_port

OTHER_ADDRESS = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed"  # EIP-55 form
CACHE = "claimResponse-cache.json"
CORS = [
    ("Access-Control-Allow-Methods", "GET, POST, OPTIONS, PUT, PATCH, DELETE"),
    ("Access-Control-Allow-Headers", "Origin,X-Requested-With,content-type,Authorization,Unix,Accept,Token"),
    ("Access-Control-Allow-Credentials", "true"),
    ("Access-Control-Allow-Origin", "*"),
]
JSON_TYPE = "application/json; charset=utf-8"
# A claim with nothing to store, and another one a second later: a script
# added while the node runs is picked up within a second, whenever the node
# made its first claim.
NOTHING = claim_result(amount=None, next_claim_seconds=1)


def mint_call(to_hex, amount, claim_id, version=1, sig=b"\x22" * 65):
    """The bytes of a mint call: selector, head words, then the signature."""
    def word(n):
        return n.to_bytes(32, "big")
    padded = sig + b"\x00" * (-len(sig) % 32)
    return (bytes.fromhex("b2f8c625") + word(int(to_hex, 16)) + word(amount) + word(claim_id) + word(version)
            + word(5 * 32) + word(len(sig)) + padded)


def proof(call, upper=False):
    text = call.hex().upper() if upper else call.hex()
    return base64.b64encode(zlib.compress(text.encode())).decode()


def status_body(to, amount, claim_id, call, data):
    return ('{"Amount":%d,"BeneficiaryAddress":"%s","Id":%d,"Data":"%s","PackedData":"%s"}'
            % (amount, to, claim_id, data, call.hex())).encode()


def start(port, cache=None, address=GOOD_ADDRESS):
    """The node with its web service on the port; `cache` is written to its
    cache file before it starts."""
    workdir = tempfile.mkdtemp(prefix="rn-web-")
    if cache is not None:
        with open(os.path.join(workdir, CACHE), "w") as f:
            f.write(cache)
    return Node("--web-http", "127.0.0.1:%d" % port, workdir=workdir, address=address, own_dir=True)


def request(port, method, path, body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, r.getheaders(), r.read()
    finally:
        conn.close()


def header(headers, name):
    return [v for k, v in headers if k.lower() == name.lower()]


class StatusTest(unittest.TestCase):
    def test_answers_follow_the_cached_record(self):
        big = 2 ** 70 + 12345
        call = mint_call(GOOD_ADDRESS, big, 7)
        zero = mint_call(OTHER_ADDRESS.lower(), 0, 0)
        good = proof(call)
        cases = [
            ("no cache file", None, 200, b'{"Id":0}'),
            ("empty data whatever the amount", '{"amount":"99"}', 200, b'{"Id":0}'),
            ("amount above 2^64", json.dumps({"amount": "1", "data": good}), 200,
             status_body(GOOD_ADDRESS, big, 7, call, good)),
            ("zero id and amount, upper-case hex", json.dumps({"amount": "1", "data": proof(zero, upper=True)}), 200,
             status_body(OTHER_ADDRESS, 0, 0, zero, proof(zero, upper=True))),
            ("not base64", '{"amount":"1","data":"ab!d"}', 500,
             b'{"error":"illegal base64 data at input byte 2"}'),
        ]
        with FakeValidator(default=NOTHING):
            for name, cache, status, body in cases:
                with self.subTest(name):
                    port = free_port()
                    with start(port, cache=cache) as node:
                        wait_for_port(port)
                        for post_body in (None, b"ignored", b'{"Id":5}'):
                            got_status, headers, got = request(port, "POST", "/api/node/status?x=1", body=post_body)
                            self.assertEqual(got_status, status)
                            self.assertEqual(got, body)
                            self.assertEqual(header(headers, "Content-Type"), [JSON_TYPE])
                            self.assertEqual([(k, v) for k, v in headers if k.startswith("Access-Control")], CORS)
                        self.assertNotIn("address already in use", node.stderr.text())

    def test_a_new_claim_shows_on_the_next_request(self):
        call = mint_call(GOOD_ADDRESS, 2 ** 64 + 1, 4294967295)
        data = proof(call)
        port = free_port()
        with FakeValidator(default=NOTHING) as v, start(port):
            wait_for_port(port)
            self.assertEqual(request(port, "POST", "/api/node/status")[2], b'{"Id":0}')
            v.script(claim_result(amount="5", data=data, next_claim_seconds=3600))
            end = time.monotonic() + 15
            want = status_body(GOOD_ADDRESS, 2 ** 64 + 1, 4294967295, call, data)
            while request(port, "POST", "/api/node/status")[2] != want:
                self.assertLess(time.monotonic(), end, "the claim never showed")
                time.sleep(0.05)

    def test_every_answer_is_one_whole_record_while_the_loop_stores(self):
        records = []
        for i in range(1, 201):
            call = mint_call(GOOD_ADDRESS, 10 ** 20 + i, i)
            records.append((call, proof(call), i))
        allowed = {b'{"Id":0}'} | {status_body(GOOD_ADDRESS, 10 ** 20 + i, i, c, d) for c, d, i in records}
        port = free_port()
        with FakeValidator(default=NOTHING) as v, start(port) as node:
            wait_for_port(port)
            v.script(*[claim_result(amount=str(i), data=d, next_claim_seconds=0) for _, d, i in records])
            bad, seen = [], set()
            done = threading.Event()

            def client():
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                while not done.is_set():
                    conn.request("POST", "/api/node/status")
                    body = conn.getresponse().read()
                    seen.add(body)
                    if body not in allowed:
                        bad.append(body)
                conn.close()

            threads = [threading.Thread(target=client) for _ in range(8)]
            for t in threads:
                t.start()
            # The requests run until the loop has taken every scripted claim.
            try:
                v.wait_requests(len(records) + 1, timeout=30)
            finally:
                done.set()
                for t in threads:
                    t.join()
            self.assertEqual(bad, [])
            self.assertGreater(len(seen), 2, "the loop stored nothing while the requests ran")
            self.assertIn("Proof:", node.stderr.text())


class DispatchTest(unittest.TestCase):
    def test_redirect_and_404s(self):
        port = free_port()
        with FakeValidator(default=NOTHING), start(port):
            wait_for_port(port)
            status, headers, body = request(port, "POST", "/api/node/status/", body=b"x")
            self.assertEqual((status, body), (307, b""))
            self.assertEqual(header(headers, "Location"), ["/api/node/status"])
            self.assertEqual([k for k, _ in headers if k.startswith("Access-Control")], [])
            status, headers, _ = request(port, "POST", "/api/node/status/", headers={"X-Forwarded-Prefix": "/node/"})
            self.assertEqual(header(headers, "Location"), ["/node/api/node/status"])
            for method, path in [("OPTIONS", "/api/node/status"), ("PUT", "/api/node/status"), ("PATCH", "/x"),
                                 ("DELETE", "/api/node/status"), ("POST", "/api/other")]:
                with self.subTest(method=method, path=path):
                    status, headers, body = request(port, method, path)
                    self.assertEqual((status, body), (404, b"404 page not found"))
                    self.assertEqual(header(headers, "Content-Type"), ["text/plain"])
                    self.assertEqual([(k, v) for k, v in headers if k.startswith("Access-Control")], CORS)


class StartFailureTest(unittest.TestCase):
    def test_unloadable_cache_leaves_no_web_service_and_the_loop_claiming(self):
        port = free_port()
        with FakeValidator(default=claim_result(amount=None, next_claim_seconds=0)) as v, \
                start(port, cache="{not json") as node:
            v.wait_requests(3)
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", port), timeout=2).close()
            v.wait_requests(v.count() + 2)
            self.assertNotIn("web", node.stderr.text().lower())

    def test_second_node_on_the_same_address_keeps_claiming(self):
        port = free_port()
        with FakeValidator(default=claim_result(amount=None, next_claim_seconds=0)) as v, start(port) as first:
            wait_for_port(port)
            with start(port, address=OTHER_ADDRESS) as second:
                def from_second():
                    return sum(1 for r in v.requests if OTHER_ADDRESS.encode() in r.body)
                end = time.monotonic() + 15
                while from_second() < 5:
                    self.assertLess(time.monotonic(), end, "the second node stopped claiming")
                    time.sleep(0.05)
                self.assertIsNone(second.proc.poll())
                self.assertNotIn("address already in use", second.stderr.text())
                self.assertEqual(request(port, "POST", "/api/node/status")[2], b'{"Id":0}')
            self.assertIsNone(first.proc.poll())


if __name__ == "__main__":
    unittest.main()
