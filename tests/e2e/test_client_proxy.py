"""The validator client through a real forward proxy, tinyproxy from Debian,
run in the foreground from a configuration of our own, asking for a
password. The validator on 127.0.0.1:8000 (this machine, so reached
directly) redirects to a name of this machine that the node does not take
for it: a private hosts file makes it known where a mount namespace can be
made, else the machine's own host name serves when it resolves to
127.0.0.1. Skipped when tinyproxy is not installed."""

import contextlib
import os
import re
import shutil
import socket
import subprocess
import tempfile
import unittest

import private_mounts
from fake_validator import FakeValidator, claim_result
from harness import STAMP, Node, free_port, wait_for_port
from test_client_tls import PROXY_NAME, TLS_PORT, Authority, built_with_tls, redirect_to, server_context

TINYPROXY = shutil.which("tinyproxy") or ("/usr/bin/tinyproxy" if os.path.exists("/usr/bin/tinyproxy") else None)
UPSTREAM = 8002  # the plain validator behind the proxied name
USER, PASSWORD = "claims", "pa55-word"

CONF = """\
Port {port}
Listen 127.0.0.1
Timeout 600
LogFile "{log}"
LogLevel Connect
MaxClients 20
Allow 127.0.0.1
ConnectPort {connect_port}
BasicAuth {user} {password}
"""


class Tinyproxy:
    """tinyproxy on a free loopback port, tunnelling only to `connect_port`;
    the request lines it logs are what it was asked to carry."""

    def __init__(self, dir, prefix=(), connect_port=TLS_PORT):
        self.port = free_port()
        self.log = os.path.join(dir, "tinyproxy.log")
        conf = os.path.join(dir, "tinyproxy.conf")
        with open(conf, "w") as f:
            f.write(CONF.format(port=self.port, log=self.log, connect_port=connect_port, user=USER, password=PASSWORD))
        with open(os.path.join(dir, "tinyproxy.out"), "wb") as out:
            self.proc = subprocess.Popen(list(prefix) + [TINYPROXY, "-d", "-c", conf],
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        try:
            wait_for_port(self.port, proc=self.proc)
        except AssertionError:
            self.close()
            raise

    def url(self, userinfo=f"{USER}:{PASSWORD}"):
        return f"http://{userinfo}@127.0.0.1:{self.port}"

    def requests(self):
        try:
            with open(self.log) as f:
                return re.findall(r"Request \(file descriptor \d+\): (.*)$", f.read(), re.M)
        except FileNotFoundError:
            return []

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=10)


def header(request, name):
    for k, v in request.headers.items():
        if k.lower() == name.lower():
            return v
    return None


def proxied_name(dir):
    """A name of this machine that is not "localhost" nor an address, and
    the binds (for private_mounts) that make it resolve; skips the tests
    when there is none."""
    hosts = os.path.join(dir, "hosts")
    with open("/etc/hosts") as f:
        system = f.read()
    with open(hosts, "w") as f:
        f.write(system.rstrip("\n") + f"\n127.0.0.1 {PROXY_NAME}\n")
    binds = [(hosts, "/etc/hosts")]
    why = private_mounts.unavailable(binds)
    if why is None:
        return PROXY_NAME, binds
    name = socket.gethostname()
    try:
        addresses = {a[4][0] for a in socket.getaddrinfo(name, None, socket.AF_INET)}
    except OSError:
        addresses = set()
    if name and name.lower() != "localhost" and addresses == {"127.0.0.1"}:
        return name, []
    raise unittest.SkipTest(f"no name of this machine for the proxy to resolve ({why}; "
                            f"the host name {name!r} resolves to {sorted(addresses)})")


@unittest.skipUnless(TINYPROXY, "tinyproxy is not installed")
class ForwardProxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="rn-proxy-")
        try:
            cls.name, cls.binds = proxied_name(cls.dir)
        except unittest.SkipTest:
            shutil.rmtree(cls.dir, ignore_errors=True)
            raise
        # tinyproxy resolves the name; so does a node told to go direct.
        cls.prefix = private_mounts.over(cls.binds) if cls.binds else []
        cls.ca = None
        if built_with_tls() and shutil.which("openssl"):
            cls.ca = Authority(cls.dir)
            cls.cert = cls.ca.leaf("proxied", names=("localhost", cls.name))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.proxy = Tinyproxy(tempfile.mkdtemp(dir=self.dir), self.prefix)
        self.addCleanup(self.proxy.close)

    def need_tls(self):
        if self.ca is None:
            self.skipTest("this build leaves TLS out, or the openssl command is not installed")

    def test_http_goes_through_the_proxy(self):
        target = f"http://{self.name}:{UPSTREAM}/rpc/v1"
        with FakeValidator(port=UPSTREAM, default=claim_result("3", "", 1)) as far, \
                FakeValidator(default=redirect_to(target)) as near, \
                Node(env={"HTTP_PROXY": self.proxy.url()}) as node:
            node.stderr.wait_for(rf"^{STAMP}Amount: 3$", count=2)
            carried = far.wait_requests(2)[:2]
            first = near.wait_requests(1)[0]
        lines = self.proxy.requests()
        # Two claims, each asked of the proxy in absolute form (tinyproxy
        # closes the connection after each answer, so the second comes on a
        # new one).
        self.assertGreaterEqual(len(lines), 2, lines)
        self.assertEqual(set(lines), {f"POST {target} HTTP/1.1"})
        for r in carried:
            self.assertIn("tinyproxy", header(r, "Via") or "", r.headers)
            self.assertEqual(header(r, "Host"), f"{self.name}:{UPSTREAM}")
            self.assertEqual(r.body, first.body)
        # The endpoint on 127.0.0.1 was reached directly.
        self.assertIsNone(header(first, "Via"), first.headers)
        self.assertNotRegex(node.stderr.text(), r'Post "')

    def test_https_goes_through_one_connect_tunnel(self):
        self.need_tls()
        target = f"https://{self.name}:{TLS_PORT}/rpc/v1"
        env = {"SSL_CERT_FILE": self.ca.root, "HTTP_PROXY": self.proxy.url(), "HTTPS_PROXY": self.proxy.url()}
        with FakeValidator(port=TLS_PORT, tls=server_context(self.cert), default=claim_result("4", "", 1)) as tls, \
                FakeValidator(default=redirect_to(target)), Node(env=env) as node:
            node.stderr.wait_for(rf"^{STAMP}Amount: 4$", count=2)
            carried = tls.wait_requests(2)[:2]
        self.assertEqual(self.proxy.requests(), [f"CONNECT {self.name}:{TLS_PORT} HTTP/1.1"])
        self.assertEqual([r.tls["sni"] for r in carried], [self.name] * 2)
        self.assertEqual(len({r.client for r in carried}), 1, [r.client for r in carried])

    def test_a_refused_tunnel_names_the_proxys_answer(self):
        self.need_tls()
        cases = [
            ("wrong password", self.proxy.url(f"{USER}:wrong-pa55"), TLS_PORT,
             "(Unauthorized|Proxy Authentication Required)"),
            ("port not allowed", self.proxy.url(), TLS_PORT + 1, "Access violation"),
        ]
        for name, proxy, port, reason in cases:
            target = f"https://{self.name}:{port}/rpc/v1"
            env = {"SSL_CERT_FILE": self.ca.root, "HTTPS_PROXY": proxy}
            with self.subTest(name), FakeValidator(default=redirect_to(target)), Node(env=env) as node:
                node.stderr.wait_for(rf'^{STAMP}Post "{re.escape(target)}": {reason}$', count=3)
                self.assertNotIn("pa55", node.stderr.text())

    def test_which_targets_go_direct(self):
        cases = [
            ("NO_PROXY names the host", {"NO_PROXY": self.name}, self.name, True),
            ("no_proxy names the host and port", {"no_proxy": f"{self.name}:{UPSTREAM}"}, self.name, True),
            ("NO_PROXY names another port", {"NO_PROXY": f"{self.name}:{UPSTREAM + 1}"}, self.name, False),
            ("localhost", {}, "localhost", True),
            ("127.0.0.1 written as IPv6", {}, "[::ffff:127.0.0.1]", True),
        ]
        for name, env, host, direct in cases:
            target = f"http://{host}:{UPSTREAM}/rpc/v1"
            before = len(self.proxy.requests())
            with self.subTest(name), private_mounts.nodes_over(self.binds) if self.binds else contextlib.nullcontext(), \
                    FakeValidator(port=UPSTREAM, default=claim_result("6", "", 3600)) as far, \
                    FakeValidator(default=redirect_to(target)), \
                    Node(env=dict(env, HTTP_PROXY=self.proxy.url())) as node:
                node.stderr.wait_for(rf"^{STAMP}Amount: 6$")
                r = far.wait_requests(1)[0]
                carried = self.proxy.requests()[before:]
                if direct:
                    self.assertEqual(carried, [])
                    self.assertIsNone(header(r, "Via"), r.headers)
                else:
                    self.assertEqual(carried, [f"POST {target} HTTP/1.1"])
                    self.assertIn("tinyproxy", header(r, "Via") or "", r.headers)


if __name__ == "__main__":
    unittest.main()
