"""A scripted fake validator for process tests.

It listens on 127.0.0.1:8000 (the node's default endpoint is
http://127.0.0.1:8000/rpc/v1) and answers each request with the next scripted
Answer, or with the default answer once the script is used up. Every request
is recorded, so a test can wait for the n-th one with a deadline.

    with FakeValidator(Answer(body=b'{"result":{"amount":"1"}}')) as v, Node() as node:
        ...
        v.wait_requests(1)
"""

import gzip
import http.server
import json
import socket
import ssl
import threading
import time

HOST, PORT = "127.0.0.1", 8000


class Answer:
    """One scripted answer.

    status/body/headers: the HTTP answer. gzip: compress the body and say so.
    delay: seconds to wait before answering. raw: bytes written as they are,
    then the connection is closed (for broken answers). trickle: seconds
    between single body bytes. close: close without answering. reset: send a
    TCP reset after the headers and part of the body.
    """

    def __init__(self, body=b"", status=200, headers=None, gzip=False, delay=0.0, raw=None,
                 trickle=0.0, close=False, reset=False):
        self.body = body.encode() if isinstance(body, str) else body
        self.status = status
        self.headers = dict(headers or {})
        self.gzip = gzip
        self.delay = delay
        self.raw = raw
        self.trickle = trickle
        self.close = close
        self.reset = reset


def claim_result(amount="100", data="", next_claim_seconds=60):
    result = {}
    if amount is not None:
        result["amount"] = amount
    if data:
        result["data"] = data
    if next_claim_seconds is not None:
        result["nextClaimSeconds"] = next_claim_seconds
    return Answer(body=json.dumps({"jsonrpc": "2.0", "id": "trevo-client", "result": result}))


class Request:
    def __init__(self, method, path, request_line, headers, body, client=None, tls=None):
        self.method, self.path, self.request_line = method, path, request_line
        self.headers, self.body = headers, body
        self.client = client  # (address, port) of the connection it came on
        self.tls = tls  # for a TLS server: {"sni": name or None, "alpn": protocol or None, "version": ...}


class FakeValidator:
    def __init__(self, *answers, host=HOST, port=PORT, default=None, tls=None):
        """`answers` are scripted before the server starts, so a node started
        afterwards cannot reach it first. `tls`: an ssl.SSLContext to serve
        https with; the server name each client asked for is recorded."""
        self.host, self.port = host, port
        self.tls = tls
        self.sni = []
        self.default = default or Answer(body=b'{"error":"no scripted answer"}')
        self.answers = list(answers)
        self.requests = []
        self.cond = threading.Condition()
        self.server = None

    # --- scripting
    def script(self, *answers):
        with self.cond:
            self.answers.extend(answers)

    def next_answer(self):
        with self.cond:
            return self.answers.pop(0) if self.answers else self.default

    def record(self, request):
        with self.cond:
            self.requests.append(request)
            self.cond.notify_all()

    def wait_requests(self, n, timeout=15.0):
        """Waits until at least n requests arrived; returns them."""
        end = time.monotonic() + timeout
        with self.cond:
            while len(self.requests) < n:
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"expected {n} requests, got {len(self.requests)}")
                self.cond.wait(left)
            return list(self.requests)

    def count(self):
        with self.cond:
            return len(self.requests)

    # --- lifetime
    def __enter__(self):
        validator = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def handle_one(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                tls = None
                if isinstance(self.connection, ssl.SSLSocket):
                    tls = {"sni": getattr(self.connection, "rn_sni", None),
                           "alpn": self.connection.selected_alpn_protocol(),
                           "version": self.connection.version()}
                validator.record(Request(self.command, self.path, self.requestline,
                                         {k: v for k, v in self.headers.items()}, body,
                                         client=self.client_address, tls=tls))
                validator.answer(self, validator.next_answer())

            do_POST = do_GET = do_PUT = handle_one

        class Server(http.server.ThreadingHTTPServer):
            allow_reuse_address = True
            daemon_threads = True

            def get_request(self):
                sock, addr = super().get_request()
                if validator.tls is not None:
                    # The handshake runs on the connection's own thread, so
                    # a client that fails it holds up no other.
                    sock = validator.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
                return sock, addr

            def handle_error(self, request, client_address):
                if validator.tls is None:
                    super().handle_error(request, client_address)
                # A client that refuses the certificate ends its handshake: expected.

        if self.tls is not None:
            def on_sni(sock, name, ctx):
                sock.rn_sni = name
                with self.cond:
                    self.sni.append(name)
            self.tls.sni_callback = on_sni
        self.server = Server((self.host, self.port), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()

    def answer(self, h, a):
        if a.delay:
            time.sleep(a.delay)
        if a.close:
            h.close_connection = True
            h.connection.shutdown(socket.SHUT_RDWR)
            return
        if a.raw is not None:
            h.wfile.write(a.raw)
            h.wfile.flush()
            h.close_connection = True
            return
        body = gzip.compress(a.body) if a.gzip else a.body
        h.send_response(a.status)
        for k, v in a.headers.items():
            h.send_header(k, v)
        if a.gzip:
            h.send_header("Content-Encoding", "gzip")
        if "Content-Type" not in a.headers:
            h.send_header("Content-Type", "application/json")
        h.send_header("Content-Length", str(len(body)))
        h.end_headers()
        if a.reset:
            h.wfile.write(body[: len(body) // 2])
            h.wfile.flush()
            h.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            h.connection.close()
            h.close_connection = True
            return
        if a.trickle:
            for i in range(len(body)):
                h.wfile.write(body[i:i + 1])
                h.wfile.flush()
                time.sleep(a.trickle)
            return
        h.wfile.write(body)
