"""The claim loop and its JSON-RPC client, driven as a process against the
scripted fake validator: the log lines of successes and failures, the three
attempts and the pause after them, the request on the wire, and what the
client makes of redirects, compressed, broken and oversized answers."""

import gzip
import json
import re
import time
import unittest

from fake_validator import Answer, FakeValidator, claim_result
from harness import GOOD_ADDRESS, STAMP, Node

URL = "http://127.0.0.1:8000/rpc/v1"
# How long the node is watched for a claim it must not make. The claim loop's
# unit tests check every pause's length; here it is enough that a pause of
# minutes is not one of milliseconds (a unit mixed up), which shows at once.
QUIET = 1.0


def success_lines(amount, proof, seconds):
    return (rf"^{STAMP}Claim success!\n{STAMP}Amount: {re.escape(amount)}\n"
            rf"{STAMP}Proof: {re.escape(proof)}\n{STAMP}Next claim in {seconds}s\n")


class ClaimLoopTest(unittest.TestCase):
    def test_success_logs_four_lines_stores_the_claim_and_pauses(self):
        with FakeValidator(claim_result("100", "x<&>", 60)) as v, Node() as node:
            node.stderr.wait_for(success_lines("100", "x<&>", 60))
            node.read_file("claimResponse-cache.json", expected='{\n    "amount": "100",\n'
                           '    "data": "x\\u003c\\u0026\\u003e",\n    "nextClaimSeconds": 60\n}')
            time.sleep(QUIET)  # the pause of 60 s: no second claim meanwhile
            self.assertEqual(v.count(), 1)

    def test_three_failures_then_the_long_pause(self):
        with FakeValidator(default=Answer(body='{"error":"claim refused"}')) as v, Node() as node:
            node.stderr.wait_for(rf"^{STAMP}claim refused$", count=3)
            time.sleep(QUIET)  # ClaimInterval is 300 s: no fourth attempt
            self.assertEqual(v.count(), 3)
            self.assertEqual(len(re.findall("claim refused", node.stderr.text())), 3)

    def test_a_failure_then_a_success_within_one_cycle(self):
        with FakeValidator(Answer(body='{"error":"busy"}'), claim_result("7", "p", 100)) as v, Node() as node:
            node.stderr.wait_for(rf"^{STAMP}busy\n" + success_lines("7", "p", 100))
            self.assertEqual(v.count(), 2)

    def test_empty_and_negative_results_claim_again_at_once_and_store_nothing(self):
        with FakeValidator(Answer(body='{"result":{}}'), claim_result(None, "only data", -5),
                           claim_result("1", "", 3600)), Node() as node:
            node.stderr.wait_for(success_lines("", "", 0) + success_lines("", "only data", -5)
                                 + success_lines("1", "", 3600))
            node.read_file("claimResponse-cache.json", expected='{\n    "amount": "1",\n    "nextClaimSeconds": 3600\n}')

    def test_the_request_on_the_wire(self):
        with FakeValidator(claim_result("1", "", 3600)) as v, Node(address=GOOD_ADDRESS) as node:
            req = v.wait_requests(1)[0]
            node.stderr.wait_for("Claim success!")
        self.assertEqual(req.method, "POST")
        self.assertEqual(req.path, "/rpc/v1")
        self.assertEqual(req.body, ('{"id":"trevo-client","jsonrpc":"2.0","method":"claim","params":'
                                    '{"walletAddr":"%s"}}' % GOOD_ADDRESS).encode())
        headers = {k.lower(): val for k, val in req.headers.items()}
        self.assertEqual(headers.get("content-length"), str(len(req.body)))
        self.assertEqual(headers.get("accept-encoding"), "gzip")
        self.assertEqual(headers.get("user-agent"), "Go-http-client/1.1")
        for absent in ("content-type", "accept", "transfer-encoding", "expect"):
            self.assertNotIn(absent, headers)


TWO_MEMBERS = gzip.compress(b'{"result":{"amount":"6",') + gzip.compress(b'"nextClaimSeconds":600}}')


class AnswerDecodingTest(unittest.TestCase):
    """Each scripted answer gives one log line (or a success) on the first attempt."""

    CASES = [
        ("gzip body", Answer(body='{"result":{"amount":"5","data":"z","nextClaimSeconds":600}}', gzip=True),
         success_lines("5", "z", 600)),
        # Two gzip members one after the other make one body.
        ("two gzip members", Answer(raw=b"HTTP/1.1 200 OK\r\nContent-Encoding: GZIP\r\nConnection: close\r\n"
                                        b"Content-Length: %d\r\n\r\n%s" % (len(TWO_MEMBERS), TWO_MEMBERS)),
         success_lines("6", "", 600)),
        ("404 with a result", Answer(status=404, body='{"result":{"amount":"1"}}'), success_lines("1", "", 0)),
        ("500 with an error", Answer(status=500, body='{"error":"validator down"}'), rf"^{STAMP}validator down$"),
        ("html page", Answer(status=502, body="<html>bad gateway</html>", headers={"Content-Type": "text/html"}),
         rf"^{STAMP}invalid character '<' looking for beginning of value$"),
        ("empty body", Answer(body=""), rf"^{STAMP}unexpected end of JSON input$"),
        ("string seconds", Answer(body='{"result":{"nextClaimSeconds":"60"}}'),
         rf"^{STAMP}json: cannot unmarshal string into Go struct field "
         r"ClaimResponse\.result\.nextClaimSeconds of type int32$"),
        ("error object", Answer(body='{"error":{"code":1,"message":"no"},"result":{"amount":"1"}}'),
         rf"^{STAMP}json: cannot unmarshal object into Go struct field RPCResp\.error of type string$"),
        ("keys in other case", Answer(body='{"RESULT":{"Amount":"9","nextclaimseconds":600}}'),
         success_lines("9", "", 600)),
        ("corrupt gzip", Answer(body=b"", raw=b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nConnection: close\r\nContent-Length: 10\r\n"
                                              b"\r\nnot gzip!!"), rf"^{STAMP}gzip: invalid header$"),
        ("server closes", Answer(close=True), rf'^{STAMP}Post "{URL}": EOF$'),
        ("reset mid-body", Answer(body='{"result":{"amount":"123456789","data":"' + "a" * 5000 + '"}}', reset=True),
         rf"^{STAMP}\S.*$"),
    ]

    def test_answers(self):
        for name, answer, expected in self.CASES:
            with self.subTest(name), FakeValidator(answer, default=Answer(body='{"error":"later"}')) as v, \
                    Node() as node:
                node.stderr.wait_for(expected)
                v.wait_requests(1)
                self.assertNotIn("later", node.stderr.text().split("\n")[0])

    def test_an_answer_over_the_bound_fails_the_attempt(self):
        big = b'{"result":{"data":"' + b"a" * (9 << 20) + b'"}}'
        with FakeValidator(Answer(body=big), default=Answer(body='{"error":"later"}')) as v, Node() as node:
            node.stderr.wait_for(rf'^{STAMP}Post "{URL}": answer body larger than 8388608 bytes$')
            node.stderr.wait_for(rf"^{STAMP}later$", count=2)


class RedirectTest(unittest.TestCase):
    def test_redirect_methods(self):
        for status, method, body in ((301, "GET", b""), (302, "GET", b""), (303, "GET", b""),
                                     (307, "POST", None), (308, "POST", None)):
            with self.subTest(status), FakeValidator(Answer(status=status, headers={"Location": "/moved"}),
                                                     claim_result("2", "", 3600)) as v, Node() as node:
                node.stderr.wait_for(success_lines("2", "", 3600))
                first, second = v.wait_requests(2)[:2]
                self.assertEqual((second.method, second.path), (method, "/moved"))
                self.assertEqual(second.body, first.body if body is None else body)

    def test_ten_requests_then_the_chain_stops(self):
        hops = [Answer(status=307, headers={"Location": f"/r{i}"}) for i in range(1, 12)]
        with FakeValidator(*hops, default=Answer(body='{"error":"later"}')) as v, Node() as node:
            node.stderr.wait_for(rf'^{STAMP}Post "http://127\.0\.0\.1:8000/r10": stopped after 10 redirects$')
            self.assertEqual([r.path for r in v.wait_requests(10)[:10]], ["/rpc/v1"] + [f"/r{i}" for i in range(1, 10)])


class UnreachableTest(unittest.TestCase):
    def test_connection_refused_three_times(self):
        with Node() as node:
            node.stderr.wait_for(rf'^{STAMP}Post "{URL}": dial tcp 127\.0\.0\.1:8000: connect: connection refused$',
                                 count=3)
            time.sleep(QUIET)  # ClaimInterval is 300 s: no fourth attempt
            self.assertEqual(node.stderr.text().count("connection refused"), 3)


if __name__ == "__main__":
    unittest.main()
