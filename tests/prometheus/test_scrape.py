"""Debian's Prometheus scrapes the node every second; what it stored is read
back through its HTTP query API: the claim counter, `up`, the alert rules
loaded and evaluated, and every query of the Grafana dashboard accepted."""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))

from fake_validator import FakeValidator, claim_result  # noqa: E402
from harness import Node  # noqa: E402
from test_faults import wait_for_port  # noqa: E402

RULES = os.path.join(SOURCE, "packaging", "prometheus", "reward-node.rules.yml")
DASHBOARD = os.path.join(SOURCE, "packaging", "grafana", "reward-node.json")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@unittest.skipUnless(shutil.which("prometheus"), "prometheus is not installed (scripts/setup --prometheus)")
class PrometheusScrapeTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="rn-prometheus-")
        self.port = free_port()
        config = os.path.join(self.dir, "prometheus.yml")
        with open(config, "w") as f:
            f.write(f"""global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files:
  - {RULES}
scrape_configs:
  - job_name: reward-node
    static_configs:
      - targets: ['127.0.0.1:8001']
""")
        self.log = open(os.path.join(self.dir, "prometheus.log"), "w+")
        self.prometheus = subprocess.Popen(
            ["prometheus", f"--config.file={config}", f"--storage.tsdb.path={self.dir}/data",
             f"--web.listen-address=127.0.0.1:{self.port}", "--log.level=warn"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)

    def tearDown(self):
        self.prometheus.terminate()
        try:
            self.prometheus.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.prometheus.kill()
            self.prometheus.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def api(self, path, **params):
        url = f"http://127.0.0.1:{self.port}/api/v1/{path}"
        if params:
            url += "?" + urllib.parse.urlencode(params)
        try:
            with urllib.request.urlopen(url, timeout=5) as r:
                answer = json.load(r)
        except urllib.error.HTTPError as e:
            if e.code == 503:
                # Prometheus answers in plain text while its storage starts.
                raise ConnectionError(f"prometheus is not ready: {e.read()[:100]!r}") from e
            answer = json.load(e)
        return answer

    def query(self, expr):
        """The instant query's samples as {tuple of sorted labels: value}."""
        answer = self.api("query", query=expr)
        self.assertEqual(answer["status"], "success", (expr, answer))
        return {tuple(sorted(s["metric"].items())): float(s["value"][1]) for s in answer["data"]["result"]}

    def wait_until(self, what, check, timeout=30.0):
        end = time.monotonic() + timeout
        while True:
            try:
                if check():
                    return
            except OSError:
                pass  # Prometheus is not listening, or not ready, yet
            if time.monotonic() > end or self.prometheus.poll() is not None:
                self.log.seek(0)
                raise AssertionError(f"{what} within {timeout}s; prometheus log:\n{self.log.read()}")
            time.sleep(0.2)

    def test_prometheus_reads_the_node(self):
        with FakeValidator(claim_result(str(10**18), "", 3600)), Node() as node:
            wait_for_port()
            node.stderr.wait_for(r"Next claim in 3600s")
            # Two scrapes of the node stored.
            self.wait_until("no two scrapes",
                            lambda: any(v >= 2 for v in self.query('count_over_time(up{job="reward-node"}[1m])')
                                        .values()))
            target = (("instance", "127.0.0.1:8001"), ("job", "reward-node"))
            self.assertEqual(self.query('up{job="reward-node"}'), {(("__name__", "up"),) + target: 1.0})
            self.assertEqual(self.query('reward_node_claims_total{outcome="success"}'),
                             {(("__name__", "reward_node_claims_total"), ("instance", "127.0.0.1:8001"),
                               ("job", "reward-node"), ("outcome", "success")): 1.0})
            self.assertEqual(list(self.query("reward_node_claimed_tokens_total").values()), [1.0])
            # Nothing of the scrape was dropped as unreadable.
            self.assertEqual(list(self.query('scrape_samples_post_metric_relabeling{job="reward-node"}').values()),
                             list(self.query('scrape_samples_scraped{job="reward-node"}').values()))

            # The rules were loaded and evaluated without error.
            def rules_evaluated():
                groups = self.api("rules")["data"]["groups"]
                rules = [r for g in groups for r in g["rules"]]
                # A rule not evaluated yet shows the zero time.
                return len(rules) == 5 and all(not r["lastEvaluation"].startswith("0001") for r in rules)
            self.wait_until("the rules were not all evaluated", rules_evaluated)
            rules = [r for g in self.api("rules")["data"]["groups"] for r in g["rules"]]
            self.assertEqual([(r["name"], r["health"]) for r in rules if r["health"] != "ok"], [])

            # Every query of the dashboard is one Prometheus accepts, and the
            # node's figures answer those that need no history.
            with open(DASHBOARD) as f:
                dashboard = json.load(f)
            exprs = [t["expr"] for p in dashboard["panels"] for t in p["targets"]]
            self.assertGreaterEqual(len(exprs), 10)
            for expr in exprs:
                self.query(expr.replace("$instance", ".*"))
            self.assertTrue(self.query('time() - (reward_node_last_success_timestamp_seconds{instance=~".*"} > 0)'))
            self.assertTrue(self.query('process_resident_memory_bytes{job="reward-node"}'))


if __name__ == "__main__":
    unittest.main()
