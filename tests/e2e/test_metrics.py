"""GET /metrics as a process test: the figures follow a grant, failures and a
back-off against the fake validator, the ledger's totals come back after a
restart, store failures are counted, and every answer passes a strict reader
of the text format."""

import gzip
import http.client
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import exposition
from fake_validator import Answer, FakeValidator, claim_result
from harness import GOOD_ADDRESS, Node, STAMP, WEB, mount_small_tmpfs
from test_faults import proof, wait_for_port

CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
TOKEN = 10**18


def request(method, path, headers=None, body=b""):
    conn = http.client.HTTPConnection(*WEB, timeout=5)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, dict(resp.getheaders()), resp.read()
    finally:
        conn.close()


def scrape():
    status, headers, body = request("GET", "/metrics")
    assert status == 200, (status, body)
    assert headers["Content-Type"] == CONTENT_TYPE, headers
    return exposition.parse(body.decode("utf-8"))


def scrape_until(check, timeout=10.0):
    """Scrapes until check(families) holds; returns the families."""
    end = time.monotonic() + timeout
    while True:
        families = scrape()
        try:
            if check(families):
                return families
        except KeyError:
            pass
        if time.monotonic() > end:
            raise AssertionError("the metrics never showed what was waited for")
        time.sleep(0.05)


V = exposition.value


class ExpositionReaderTest(unittest.TestCase):
    """The reader the other tests lean on refuses what the format forbids."""

    def test_refusals(self):
        good = '# HELP a_total A.\n# TYPE a_total counter\na_total{x="1"} 2\n'
        self.assertEqual(V(exposition.parse(good), "a_total", x="1"), 2)
        hist = ("# TYPE h histogram\nh_bucket{le=\"1\"} {one}\nh_bucket{le=\"+Inf\"} {inf}\n"
                "h_sum 3\nh_count {count}\n")
        bad = [
            good[:-1],                                         # no final line feed
            good + 'a_total{x="1"} 3\n',                        # repeated series
            good.replace('"1"', '"\\t"'),                      # an escape the format lacks
            good.replace("A.", "A\\q."),                       # same, in HELP
            good.replace("counter", "counters"),              # unknown type
            good.replace("} 2", "} -2"),                       # negative counter
            good.replace("} 2", "} 2.0.0"),                    # not a number
            good.replace("} 2", "}  2"),                       # two blanks
            good + "# TYPE b gauge\nb 1\na_total{x=\"2\"} 1\n",  # family split in two
            good + "a_total 1\n# TYPE a_total counter\n",      # TYPE after samples
            hist.replace("{one}", "2").replace("{inf}", "1").replace("{count}", "1"),   # not cumulative
            hist.replace('+Inf', "5").replace("{one}", "1").replace("{inf}", "1").replace("{count}", "1"),
            hist.replace("{one}", "1").replace("{inf}", "2").replace("{count}", "3"),   # +Inf != _count
        ]
        for text in bad:
            with self.assertRaises(ValueError, msg=text):
                exposition.parse(text)


class MetricsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="rn-metrics-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_a_grant_failures_and_a_back_off(self):
        amount = 3 * TOKEN // 2
        grant = claim_result(str(amount), proof(GOOD_ADDRESS, amount, 1), 0)
        busy = '{"error":"validator busy"}'
        with FakeValidator(grant, Answer(body=busy, delay=1.5), Answer(body=busy), Answer(body=busy)) as v, \
                Node(workdir=self.dir) as node:
            wait_for_port()
            v.wait_requests(2)
            # The grant is in; the first failure is still on its way.
            m = scrape_until(lambda m: V(m, "reward_node_claims_total", outcome="success") == 1)
            self.assertEqual(V(m, "reward_node_claims_total", outcome="failure"), 0)
            self.assertEqual(V(m, "reward_node_claim_loop_state", state="claiming"), 1)
            self.assertEqual(V(m, "reward_node_claim_failures_in_row"), 0)
            self.assertEqual(V(m, "reward_node_next_attempt_timestamp_seconds"), 0)
            last_success = V(m, "reward_node_last_success_timestamp_seconds")
            self.assertLessEqual(abs(last_success - time.time()), 5)
            self.assertEqual(V(m, "reward_node_claimed_tokens_total"), 1.5)
            self.assertEqual(V(m, "reward_node_unchecked_claims"), 0)
            self.assertEqual(V(m, "reward_node_backoffs_total"), 0)

            node.stderr.wait_for(rf"^{STAMP}validator busy$", count=3)
            m = scrape_until(lambda m: V(m, "reward_node_backoffs_total") == 1)
            self.assertEqual(V(m, "reward_node_claims_total", outcome="success"), 1)
            self.assertEqual(V(m, "reward_node_claims_total", outcome="failure"), 3)
            self.assertEqual(V(m, "reward_node_claim_failures_in_row"), 3)
            self.assertEqual(V(m, "reward_node_claim_loop_state", state="backing-off"), 1)
            self.assertEqual(sum(V(m, "reward_node_claim_loop_state", state=s)
                                 for s in ("starting", "claiming", "waiting", "retrying", "backing-off")), 1)
            self.assertEqual(V(m, "reward_node_last_success_timestamp_seconds"), last_success)
            last_attempt = V(m, "reward_node_last_attempt_timestamp_seconds")
            self.assertGreaterEqual(last_attempt, last_success + 1)  # after the 1.5 s answer
            self.assertIn(V(m, "reward_node_next_attempt_timestamp_seconds") - last_attempt, (300, 301))
            # Four round trips, one of them the 1.5 s answer.
            self.assertEqual(V(m, "reward_node_claim_duration_seconds_count"), 4)
            self.assertEqual(V(m, "reward_node_claim_duration_seconds_bucket", le="1"), 3)
            self.assertEqual(V(m, "reward_node_claim_duration_seconds_bucket", le="2.5"), 4)
            self.assertGreaterEqual(V(m, "reward_node_claim_duration_seconds_sum"), 1.5)
            self.assertEqual(V(m, "reward_node_cache_store_failures_total"), 0)
            self.assertEqual(V(m, "reward_node_ledger_store_failures_total"), 0)
            self.assertEqual(V(m, "reward_node_build_info", version="v0.1.0"), 1)
            self.assertEqual(m["reward_node_claims_total"].type, "counter")
            self.assertEqual(m["reward_node_claim_duration_seconds"].type, "histogram")

    def test_web_requests_by_route_and_status_class(self):
        with FakeValidator(default=claim_result("1", "", 3600)), Node(workdir=self.dir):
            wait_for_port()
            before = scrape()
            self.assertEqual(request("POST", "/api/node/status")[0], 200)
            self.assertEqual(request("POST", "/api/node/health", {"Content-Type": "application/json"})[0], 200)
            self.assertEqual(request("POST", "/api/node/earnings", {"Content-Type": "application/json"}, body=b'{"days":0}')[0], 400)
            self.assertEqual(request("GET", "/api/node/claims.csv")[0], 200)
            self.assertEqual(request("GET", "/nothing-here")[0], 404)  # no web/dist in the directory
            self.assertEqual(request("PUT", "/metrics")[0], 404)
            after = scrape()
            for route, status_class, more in (("status", "2xx", 1), ("health", "2xx", 1), ("earnings", "4xx", 1),
                                              ("claims", "2xx", 1), ("static", "4xx", 1), ("metrics", "2xx", 1),
                                              ("metrics", "4xx", 1), ("static", "2xx", 0)):
                key = dict(route=route, status_class=status_class)
                self.assertEqual(V(after, "reward_node_http_requests_total", **key)
                                 - V(before, "reward_node_http_requests_total", **key), more, key)
            self.assertEqual(V(after, "reward_node_http_request_duration_seconds_count", route="status")
                             - V(before, "reward_node_http_request_duration_seconds_count", route="status"), 1)

            # The same pipeline as every answer: gzip when asked, HEAD; no
            # CORS headers, so that no other site's page can read it.
            status, headers, body = request("GET", "/metrics", {"Accept-Encoding": "gzip"})
            self.assertEqual((status, headers["Content-Encoding"], headers["Content-Type"]),
                             (200, "gzip", CONTENT_TYPE))
            self.assertNotIn("Access-Control-Allow-Origin", headers)
            self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
            self.assertIn("reward_node_claims_total", exposition.parse(gzip.decompress(body).decode()))
            status, headers, body = request("HEAD", "/metrics")
            self.assertEqual((status, headers["Content-Type"], body), (200, CONTENT_TYPE, b""))

            # The process's own figures.
            m = scrape()
            self.assertGreater(V(m, "process_resident_memory_bytes"), 1 << 20)
            self.assertGreaterEqual(V(m, "process_virtual_memory_bytes"), V(m, "process_resident_memory_bytes"))
            self.assertGreaterEqual(V(m, "process_open_fds"), 3)
            self.assertGreaterEqual(V(m, "process_max_fds"), V(m, "process_open_fds"))
            self.assertGreater(V(m, "process_cpu_seconds_total"), 0)
            self.assertLessEqual(abs(V(m, "process_start_time_seconds") - time.time()), 60)

    def test_totals_come_back_from_the_ledger(self):
        amount = 5 * TOKEN // 2
        with FakeValidator(claim_result(str(amount), "not a proof", 3600)), Node(workdir=self.dir) as node:
            wait_for_port()
            node.stderr.wait_for(r"Next claim in 3600s")
            m = scrape_until(lambda m: V(m, "reward_node_unchecked_claims") == 1)
            self.assertEqual(V(m, "reward_node_claimed_tokens_total"), 2.5)
        with FakeValidator(default=Answer(body='{"error":"down"}')), Node(workdir=self.dir):
            wait_for_port()
            # The page answers before the claim loop has opened the ledger
            # (long before, under an emulator): the totals come once it has.
            m = scrape_until(lambda m: m["reward_node_claimed_tokens_total"].samples)
            self.assertEqual(V(m, "reward_node_claimed_tokens_total"), 2.5)
            self.assertEqual(V(m, "reward_node_unchecked_claims"), 1)
            self.assertEqual(V(m, "reward_node_claims_total", outcome="success"), 0)

    def test_no_scrape_after_a_start_shows_the_totals_at_zero(self):
        # The page listens before the claim loop has opened the ledger, and a
        # scrape never reads the ledger itself; one in between shows no
        # totals at all, never a counter at zero that Prometheus would read
        # as a reset, and the totals come once the ledger is open.
        with FakeValidator(claim_result(str(3 * TOKEN), "not a proof", 3600)), Node(workdir=self.dir) as node:
            node.stderr.wait_for(r"Next claim in 3600s")
        for start in range(5):
            with FakeValidator(default=Answer(body='{"error":"down"}')), Node(workdir=self.dir) as node:
                end = time.monotonic() + 15
                while True:
                    try:
                        m = scrape()
                        break
                    except OSError:
                        self.assertLess(time.monotonic(), end, "the page never answered")
                        time.sleep(0.001)
                for name, value in (("reward_node_claimed_tokens_total", 3), ("reward_node_unchecked_claims", 1)):
                    self.assertIn(name, m, f"start {start + 1}")  # the family is announced either way
                    if m[name].samples:
                        self.assertEqual(V(m, name), value, f"start {start + 1}")
                m = scrape_until(lambda m: m["reward_node_claimed_tokens_total"].samples)
                self.assertEqual(V(m, "reward_node_claimed_tokens_total"), 3, f"start {start + 1}")
                self.assertEqual(V(m, "reward_node_unchecked_claims"), 1, f"start {start + 1}")


class StoreFailuresTest(unittest.TestCase):
    """The working directory is a tmpfs mounted read-only: neither the cache
    file nor the ledger can be written."""

    def setUp(self):
        self.dir = mount_small_tmpfs(self, "rn-metrics-ro-", "size=64k,ro")

    def tearDown(self):
        subprocess.run(["umount", self.dir], capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_store_failures_are_counted(self):
        with FakeValidator(claim_result("1", "", 0), claim_result("2", "", 3600)), Node(workdir=self.dir) as node:
            wait_for_port()
            node.stderr.wait_for(r"Next claim in 3600s")
            # The ledger sees each claim before the cache file does.
            m = scrape_until(lambda m: V(m, "reward_node_cache_store_failures_total") == 2)
            self.assertEqual(V(m, "reward_node_ledger_store_failures_total"), 2)
            self.assertEqual(V(m, "reward_node_claims_total", outcome="success"), 2)


if __name__ == "__main__":
    unittest.main()
