"""The validator client against real software: nginx as a reverse proxy in
front of the dev validator, compressing answers (so they come chunked), with
a keep-alive timeout shorter than the time between claims, a 502 page when
the validator is down, and TLS with a private authority, trusted through
SSL_CERT_FILE or by adding it to the system's store in a private mount
namespace. Skipped when nginx is not installed."""

import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import private_mounts
from harness import STAMP, Node, program
from test_client_tls import TLS_PORT, Authority, built_with_tls

NGINX = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
UPSTREAM = 8002
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"

CONF = """
worker_processes 1;
error_log {dir}/error.log warn;
pid {dir}/nginx.pid;
events {{ worker_connections 64; }}
http {{
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  log_format claims '$request_method $uri $status gzip=$gzip_ratio te=$sent_http_transfer_encoding conn=$connection';
  access_log {dir}/access.log claims;
  # Shorter than the two seconds between claims: nginx closes each kept connection first.
  keepalive_timeout 1s;
  gzip on;
  gzip_types application/json;
  gzip_min_length 1;
  upstream validator {{ server 127.0.0.1:{upstream}; }}
  server {{
    listen 127.0.0.1:8000;
    {plain}
  }}
  {tls}
}}
"""

PROXY = "location / { proxy_pass http://validator; proxy_http_version 1.1; proxy_set_header Connection \"\"; }"


def wait_port(port, timeout=10.0):
    end = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > end:
                raise AssertionError(f"nothing listens on port {port}")
            time.sleep(0.05)


@unittest.skipUnless(NGINX, "nginx is not installed")
class NginxTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="rn-nginx-")
        self.procs = []

    def tearDown(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.kill()
            p.wait(timeout=10)
        shutil.rmtree(self.dir, ignore_errors=True)

    def start_validator(self):
        log = open(os.path.join(self.dir, "validator.log"), "wb")
        p = subprocess.Popen(program("dev-validator") + [f"--listen=127.0.0.1:{UPSTREAM}", "--next-claim-seconds=2"],
                             stdout=log, stderr=log, stdin=subprocess.DEVNULL)
        log.close()
        self.procs.append(p)
        wait_port(UPSTREAM)
        return p

    def start_nginx(self, plain=PROXY, tls=""):
        with open(os.path.join(self.dir, "nginx.conf"), "w") as f:
            f.write(CONF.format(dir=self.dir, upstream=UPSTREAM, plain=plain, tls=tls))
        p = subprocess.Popen([NGINX, "-p", self.dir, "-c", os.path.join(self.dir, "nginx.conf"),
                              "-g", "daemon off; master_process off;"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        self.procs.append(p)
        wait_port(8000)
        if tls:
            wait_port(TLS_PORT)

    def access_log(self):
        with open(os.path.join(self.dir, "access.log")) as f:
            return [line.split() for line in f if line.startswith("POST ")]

    def test_gzip_chunked_answers_and_closed_keepalive_connections(self):
        validator = self.start_validator()
        self.start_nginx()
        with Node() as node:
            node.stderr.wait_for(rf"^{STAMP}Next claim in 2s$", count=3, timeout=20)
            lines = self.access_log()
            self.assertGreaterEqual(len(lines), 3, lines)
            for method, uri, status, gz, te, conn in lines[:3]:
                self.assertEqual((uri, status, te), ("/rpc/v1", "200", "te=chunked"))
                self.assertNotEqual(gz, "gzip=-", "the answer was not compressed")
            # nginx closed every kept connection before the next claim, and
            # the node claimed on a new one each time without an error line.
            self.assertEqual(len({line[5] for line in lines[:3]}), 3, lines)
            self.assertNotRegex(node.stderr.text(), r"(?m)^\S+ \S+ (?!Claim success!|Amount: |Proof: |Next claim in )")

            validator.kill()
            validator.wait()
            node.stderr.wait_for(rf"^{STAMP}invalid character '<' looking for beginning of value$", timeout=10)
        self.assertIn("502", [line[2] for line in self.access_log()])

    def start_tls(self, ca):
        """The validator behind nginx on TLS_PORT, with a certificate of `ca`;
        plain port 8000 redirects there."""
        cert, key = ca.leaf("nginx")
        tls = f"""server {{
    listen 127.0.0.1:{TLS_PORT} ssl;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    {PROXY}
  }}"""
        self.start_validator()
        self.start_nginx(plain=f"location / {{ return 307 https://localhost:{TLS_PORT}$request_uri; }}", tls=tls)

    @unittest.skipUnless(built_with_tls(), "this build leaves TLS out")
    @unittest.skipUnless(shutil.which("openssl"), "the openssl command is not installed")
    def test_tls_with_a_private_authority(self):
        ca = Authority(self.dir)
        self.start_tls(ca)
        with Node(env={"SSL_CERT_FILE": ca.root}) as node:
            node.stderr.wait_for(rf"^{STAMP}Next claim in 2s$", count=2, timeout=20)
            self.assertNotIn("Post ", node.stderr.text())
        statuses = [line[2] for line in self.access_log()]
        self.assertIn("307", statuses)
        self.assertIn("200", statuses)

    @unittest.skipUnless(built_with_tls(), "this build leaves TLS out")
    @unittest.skipUnless(shutil.which("openssl"), "the openssl command is not installed")
    def test_tls_trusting_the_system_store(self):
        # The private authority added to the system's bundle, as an operator
        # would, in a mount namespace of the node's own: no setting at all.
        bundle = os.path.join(self.dir, "ca-certificates.crt")
        binds = [(bundle, SYSTEM_BUNDLE)]
        shutil.copyfile(os.devnull, bundle)
        why = private_mounts.unavailable(binds)
        if why:
            self.skipTest(why)
        ca = Authority(self.dir)
        with open(SYSTEM_BUNDLE) as system, open(ca.root) as root, open(bundle, "w") as out:
            out.write(system.read().rstrip("\n") + "\n" + root.read())
        self.start_tls(ca)
        target = f"https://localhost:{TLS_PORT}/rpc/v1"
        unset = {"SSL_CERT_FILE": None, "SSL_CERT_DIR": None}
        # The system's own store does not know the authority...
        with Node(env=unset) as node:
            node.stderr.wait_for(rf'^{STAMP}Post "{target}": tls: failed to verify certificate: '
                                 r"x509: certificate signed by unknown authority", timeout=20)
        # ...the same store with it added does.
        with private_mounts.nodes_over(binds), Node(env=unset) as node:
            node.stderr.wait_for(rf"^{STAMP}Next claim in 2s$", count=2, timeout=20)
            self.assertNotIn("Post ", node.stderr.text())


if __name__ == "__main__":
    unittest.main()
