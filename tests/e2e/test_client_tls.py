"""The validator client over TLS, through a CONNECT proxy, and its reuse of
connections. The validator on 127.0.0.1:8000 redirects to an https one on
port 8443 whose certificates a test authority made here signs (with the
openssl command); the node trusts that authority through SSL_CERT_FILE."""

import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

from fake_validator import Answer, FakeValidator, claim_result
from harness import BUILD_DIR, STAMP, Node

TLS_PORT = 8443
PROXY_PORT = 3128
PROXY_NAME = "validator.test"  # known only to the proxy, which sends it to this machine


def built_with_tls():
    """False for a build configured with REWARD_NODE_TLS=OFF."""
    try:
        with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
            return "REWARD_NODE_TLS:BOOL=OFF" not in f.read()
    except OSError:
        return True


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


class Authority:
    """Test certificates in `dir`: a root, an intermediate under it, and leaf
    certificates for this machine's names, made with the openssl command."""

    def __init__(self, dir):
        self.dir = dir
        self.root = self._ca("root", "Test Root CA")
        self.other_root = self._ca("other", "Untrusted Root CA")
        self.intermediate = self._ca("inter", "Test Intermediate CA", issuer="root")

    def path(self, name):
        return os.path.join(self.dir, name)

    def _key(self, name):
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out", name + ".key",
                cwd=self.dir)

    def _ca(self, name, cn, issuer=None):
        self._key(name)
        if issuer is None:
            openssl("req", "-x509", "-new", "-key", name + ".key", "-out", name + ".pem", "-subj", "/CN=" + cn,
                    "-days", "2", "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign", cwd=self.dir)
        else:
            self._sign(name, cn, issuer, 2, "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n")
        return self.path(name + ".pem")

    def _sign(self, name, cn, issuer, days, ext):
        openssl("req", "-new", "-key", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + cn, cwd=self.dir)
        with open(self.path(name + ".ext"), "w") as f:
            f.write(ext)
        serial = str(int.from_bytes(os.urandom(8), "big"))
        openssl("x509", "-req", "-in", name + ".csr", "-CA", issuer + ".pem", "-CAkey", issuer + ".key",
                "-set_serial", serial, "-days", str(days), "-extfile", name + ".ext", "-out", name + ".pem",
                cwd=self.dir)

    def leaf(self, name, issuer="root", names=("localhost", PROXY_NAME), days=2, chain=()):
        """A server certificate file (the leaf, then `chain`) and its key."""
        self._key(name)
        sans = ",".join(["DNS:" + n for n in names] + ["IP:127.0.0.1"])
        self._sign(name, names[0], issuer, days, f"subjectAltName={sans}\nbasicConstraints=CA:FALSE\n")
        if chain:
            with open(self.path(name + ".pem"), "a") as out:
                for c in chain:
                    with open(self.path(c + ".pem")) as f:
                        out.write(f.read())
        return self.path(name + ".pem"), self.path(name + ".key")


def server_context(cert_and_key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(*cert_and_key)
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx


def redirect_to(url):
    return Answer(status=307, headers={"Location": url})


class ConnectProxy:
    """A small CONNECT proxy on 127.0.0.1:3128 that records each request head
    and tunnels to the asked port on this machine, whatever the name."""

    def __init__(self, port=PROXY_PORT):
        self.heads = []
        self.lock = threading.Lock()
        self.sock = socket.create_server(("127.0.0.1", port), reuse_port=False)
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self.sock.close()

    def _accept(self):
        while True:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        head = b""
        while b"\r\n\r\n" not in head:
            part = client.recv(4096)
            if not part:
                client.close()
                return
            head += part
        with self.lock:
            self.heads.append(head.decode("latin-1"))
        method, target = head.split(b" ", 2)[:2]
        if method != b"CONNECT":
            client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            client.close()
            return
        port = int(target.rsplit(b":", 1)[1])
        try:
            upstream = socket.create_connection(("127.0.0.1", port), timeout=5)
        except OSError:
            client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            client.close()
            return
        upstream.settimeout(None)
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")

        def pipe(src, dst):
            try:
                while True:
                    data = src.recv(65536)
                    if not data:
                        break
                    dst.sendall(data)
            except OSError:
                pass
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        back = threading.Thread(target=pipe, args=(upstream, client), daemon=True)
        back.start()
        pipe(client, upstream)
        back.join(5)
        client.close()
        upstream.close()


@unittest.skipIf(built_with_tls(), "this build speaks TLS")
class WithoutTlsTest(unittest.TestCase):
    def test_an_https_redirect_fails_with_a_clear_line(self):
        target = f"https://localhost:{TLS_PORT}/rpc/v1"
        with FakeValidator(default=redirect_to(target)), Node() as node:
            node.stderr.wait_for(rf'^{STAMP}Post "{target}": unsupported protocol scheme "https" '
                                 r"\(this program was built without TLS\)$", count=3)


@unittest.skipUnless(built_with_tls(), "this build leaves TLS out")
@unittest.skipUnless(shutil.which("openssl"), "the openssl command is not installed")
class ClientTlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="rn-tls-")
        cls.ca = Authority(cls.dir)
        cls.good = cls.ca.leaf("good")
        cls.env = {"SSL_CERT_FILE": cls.ca.root}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_an_https_redirect_target_claims(self):
        tls = FakeValidator(port=TLS_PORT, tls=server_context(self.good), default=claim_result("5", "p", 3600))
        with tls, FakeValidator(default=redirect_to(f"https://localhost:{TLS_PORT}/rpc/v1")) as plain, \
                Node(env=self.env) as node:
            node.stderr.wait_for(rf"^{STAMP}Claim success!\n{STAMP}Amount: 5\n{STAMP}Proof: p\n"
                                 rf"{STAMP}Next claim in 3600s$")
            first, = plain.wait_requests(1)
            req, = tls.wait_requests(1)
        self.assertEqual((req.method, req.path), ("POST", "/rpc/v1"))
        self.assertEqual(req.body, first.body)
        self.assertEqual(req.headers.get("Host"), f"localhost:{TLS_PORT}")
        self.assertEqual(req.tls["sni"], "localhost")
        self.assertEqual(req.tls["alpn"], "http/1.1")
        self.assertNotIn("error", node.stderr.text().lower())

    def test_certificate_failures_name_their_cause(self):
        ca = self.ca
        target = f"https://localhost:{TLS_PORT}/rpc/v1"
        cases = [
            ("unknown authority", ca.leaf("untrusted", issuer="other"),
             r"x509: certificate signed by unknown authority \(incomplete chain or untrusted issuer: "
             r'no certificate for "CN=Untrusted Root CA"\)'),
            ("expired", ca.leaf("expired", days=-1),
             r"x509: certificate has expired or is not yet valid: current time \S+Z is after \S+Z"),
            ("wrong name", ca.leaf("wrongname", names=("other.example", "second.example")),
             r"x509: certificate is valid for other\.example, second\.example, not localhost"),
            ("incomplete chain", ca.leaf("leafonly", issuer="inter"),
             r"x509: certificate signed by unknown authority \(incomplete chain or untrusted issuer: "
             r'no certificate for "CN=Test Intermediate CA"\)'),
        ]
        for name, cert, cause in cases:
            with self.subTest(name), \
                    FakeValidator(port=TLS_PORT, tls=server_context(cert), default=claim_result("1", "", 3600)) as tls, \
                    FakeValidator(default=redirect_to(target)), Node(env=self.env) as node:
                node.stderr.wait_for(rf'^{STAMP}Post "{target}": tls: failed to verify certificate: {cause}$',
                                     count=3)
                self.assertEqual(tls.count(), 0, "a request went out over a rejected connection")

    def test_a_complete_chain_is_accepted(self):
        # The same leaf as in the incomplete case, sent with its intermediate.
        cert = self.ca.leaf("withchain", issuer="inter", chain=("inter",))
        with FakeValidator(port=TLS_PORT, tls=server_context(cert), default=claim_result("2", "", 3600)), \
                FakeValidator(default=redirect_to(f"https://localhost:{TLS_PORT}/rpc/v1")), Node(env=self.env) as node:
            node.stderr.wait_for(rf"^{STAMP}Amount: 2$")

    def test_https_through_a_connect_proxy(self):
        target = f"https://{PROXY_NAME}:{TLS_PORT}/rpc/v1"
        proxy = ConnectProxy()
        try:
            env = dict(self.env, HTTPS_PROXY=f"http://user:s3cr%40t@127.0.0.1:{PROXY_PORT}")
            with FakeValidator(port=TLS_PORT, tls=server_context(self.good), default=claim_result("7", "", 1)) as tls, \
                    FakeValidator(default=redirect_to(target)), Node(env=env) as node:
                node.stderr.wait_for(rf"^{STAMP}Amount: 7$", count=2)
                req = tls.wait_requests(2)[0]
        finally:
            proxy.close()
        self.assertEqual(req.tls["sni"], PROXY_NAME)
        # One tunnel carried both claims.
        self.assertEqual(len(proxy.heads), 1, proxy.heads)
        head = proxy.heads[0]
        self.assertTrue(head.startswith(f"CONNECT {PROXY_NAME}:{TLS_PORT} HTTP/1.1\r\n"), head)
        self.assertIn(f"\r\nHost: {PROXY_NAME}:{TLS_PORT}\r\n", head)
        self.assertIn("\r\nProxy-Authorization: Basic dXNlcjpzM2NyQHQ=\r\n", head)  # user:s3cr@t

    def test_an_unreachable_proxy_is_named_without_its_password(self):
        target = f"https://{PROXY_NAME}:{TLS_PORT}/rpc/v1"
        cases = [
            ("127.0.0.1", rf"dial tcp 127\.0\.0\.1:{PROXY_PORT}: connect: connection refused"),
            # No name server answers here (or says there is no such name).
            ("proxy.invalid", r"dial tcp: lookup proxy\.invalid: (no such host|temporary failure in name resolution)"),
        ]
        for host, cause in cases:
            env = dict(self.env, HTTPS_PROXY=f"http://user:s3cret@{host}:{PROXY_PORT}")
            with self.subTest(host), FakeValidator(default=redirect_to(target)), Node(env=env) as node:
                node.stderr.wait_for(rf'^{STAMP}Post "{target}": proxyconnect tcp: {cause}$', count=3)
                self.assertNotIn("s3cret", node.stderr.text())

    def test_one_connection_from_claim_to_claim(self):
        cases = [
            ("http", None, None),
            ("https", server_context(self.good), f"https://localhost:{TLS_PORT}/rpc/v1"),
        ]
        for name, ctx, target in cases:
            with self.subTest(name):
                servers = [FakeValidator(port=TLS_PORT, tls=ctx, default=claim_result("1", "", 1))] if ctx else []
                servers.append(FakeValidator(default=redirect_to(target) if ctx else claim_result("1", "", 1)))
                for s in servers:
                    s.__enter__()
                try:
                    with Node(env=self.env) as node:
                        node.stderr.wait_for(rf"^{STAMP}Amount: 1$", count=3, timeout=20)
                        requests = servers[0].wait_requests(3)[:3]
                finally:
                    for s in servers:
                        s.__exit__(None, None, None)
                self.assertEqual(len({r.client for r in requests}), 1, [r.client for r in requests])


if __name__ == "__main__":
    unittest.main()
