"""The static page files and the gzip layer of the built node, over HTTP on
loopback. The node serves web/dist below its working directory; compressed
answers are decoded with Python's gzip module and, where installed, curl."""

import gzip
import http.client
import os
import shutil
import subprocess
import tempfile
import unittest

import harness

MTIME = 784111777  # Sun, 06 Nov 1994 08:49:37 GMT
MTIME_TEXT = "Sun, 06 Nov 1994 08:49:37 GMT"
OLDER_TEXT = "Sun, 06 Nov 1994 08:48:37 GMT"
BIG = "".join("var v%d = %d;\n" % (i, i * 7) for i in range(12000)).encode()


def serve(workdir, port):
    """Starts the node with its web service on the port."""
    return harness.Node("--web-http", "127.0.0.1:%d" % port, workdir=workdir)


def write(root, name, data):
    path = os.path.join(root, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, (MTIME, MTIME))


class Server:
    """The node in a temporary directory; `files` become web/dist (None: no
    web/dist at all)."""

    def __init__(self, files):
        self.dir = tempfile.mkdtemp(prefix="rn-static-")
        write(self.dir, "secret", b"TOPSECRET")
        if files is not None:
            root = os.path.join(self.dir, "web", "dist")
            os.makedirs(root)
            for name, data in files.items():
                write(root, name, data)
        self.port = harness.free_port()
        self.node = serve(self.dir, self.port)
        try:
            self.node.wait_listening(self.port)
        except AssertionError:
            self.close()
            raise

    def request(self, method, path, headers=None):
        """One request on a fresh connection; returns (status, headers, raw body)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.putrequest(method, path, skip_accept_encoding=True)
            for k, v in (headers or {}).items():
                conn.putheader(k, v)
            conn.endheaders()
            r = conn.getresponse()
            body = r.read()
            return r.status, r.headers, body
        finally:
            conn.close()

    def close(self):
        if getattr(self, "node", None):
            self.node.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


FILES = {
    "index.html": b"<html>home</html>",
    "digits.txt": b"0123456789",
    "logo.png": b"p" * 3000,
    "logo.PNG": b"P" * 3000,
    "app.js": BIG,
    "sub/inner.txt": b"inner",
    "docs/a&b.txt": b"x",
    "docs/sp ace": b"x",
}


class StaticFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(FILES)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def get(self, path, headers=None, method="GET"):
        return self.server.request(method, path, headers)

    def test_files_index_and_redirects(self):
        for method in ("GET", "HEAD"):
            with self.subTest(method=method):
                status, h, body = self.get("/", method=method)
                self.assertEqual(status, 200)
                self.assertEqual(h["Content-Type"], "text/html; charset=utf-8")
                self.assertEqual(body, b"<html>home</html>" if method == "GET" else b"")
                self.assertEqual(h["Access-Control-Allow-Origin"], "*")
                status, h, body = self.get("/digits.txt", method=method)
                self.assertEqual((status, h["Content-Length"], h["Last-Modified"], h["Accept-Ranges"]),
                                 (200, "10", MTIME_TEXT, "bytes"))
                self.assertEqual(h["Content-Type"], "text/plain; charset=utf-8")
                for path, location in (("/index.html", "./"), ("/index.html?x=1", "./?x=1"), ("/sub", "sub/"),
                                       ("/digits.txt/", "../digits.txt")):
                    status, h, body = self.get(path, method=method)
                    self.assertEqual((status, h["Location"], body), (301, location, b""), path)

    def test_listing(self):
        status, h, body = self.get("/docs/")
        self.assertEqual(status, 200)
        self.assertEqual(h["Content-Type"], "text/html; charset=utf-8")
        self.assertEqual(body, b'<pre>\n<a href="a&b.txt">a&amp;b.txt</a>\n<a href="sp%20ace">sp ace</a>\n</pre>\n')

    def test_missing_and_escapes_get_empty_404(self):
        for path in ("/missing", "/nothere/index.html", "/../secret", "/%2e%2e/secret", "/..%2fsecret",
                     "/sub/..%2f..%2fsecret", "/..\\secret", "/%5c..%5csecret", "/secret%00", "/%00"):
            for method in ("GET", "HEAD"):
                with self.subTest(path=path, method=method):
                    status, h, body = self.get(path, method=method)
                    self.assertEqual((status, body), (404, b""))
                    self.assertNotIn("Content-Type", h)
                    self.assertEqual(h["Access-Control-Allow-Origin"], "*")

    def test_ranges_and_conditionals(self):
        cases = [
            ({"Range": "bytes=2-4"}, 206, b"234", "bytes 2-4/10"),
            ({"Range": "bytes=-3"}, 206, b"789", "bytes 7-9/10"),
            ({"Range": "bytes=8-99"}, 206, b"89", "bytes 8-9/10"),
            ({"Range": "bytes=10-"}, 416, b"invalid range: failed to overlap\n", "bytes */10"),
            ({"Range": "bytes=3-1"}, 416, b"invalid range\n", None),
            ({"Range": "bytes=0-1", "If-Range": MTIME_TEXT}, 206, b"01", "bytes 0-1/10"),
            ({"Range": "bytes=0-1", "If-Range": OLDER_TEXT}, 200, b"0123456789", None),
            ({"If-None-Match": "*"}, 304, b"", None),
            ({"If-None-Match": '"a", "b"', "If-Modified-Since": MTIME_TEXT}, 200, b"0123456789", None),
            ({"If-Modified-Since": MTIME_TEXT}, 304, b"", None),
            ({"If-Modified-Since": OLDER_TEXT}, 200, b"0123456789", None),
            ({"If-Match": '"x"'}, 412, b"", None),
        ]
        for headers, status, body, content_range in cases:
            for method in ("GET", "HEAD"):
                with self.subTest(headers=headers, method=method):
                    got, h, got_body = self.get("/digits.txt", headers, method)
                    self.assertEqual(got, status)
                    self.assertEqual(got_body, body if method == "GET" else b"")
                    self.assertEqual(h["Content-Range"], content_range)
                    if status == 304:
                        self.assertNotIn("Content-Type", h)
                        self.assertNotIn("Content-Length", h)

        status, h, body = self.get("/digits.txt", {"Range": "bytes=0-1,5-6"})
        self.assertEqual(status, 206)
        boundary = h["Content-Type"].split("boundary=", 1)[1]
        self.assertIn(("--%s\r\nContent-Range: bytes 5-6/10\r\n" % boundary).encode(), body)
        self.assertTrue(body.endswith(("\r\n--%s--\r\n" % boundary).encode()))

    def test_gzip(self):
        gz = {"Accept-Encoding": "gzip, deflate"}
        cases = [
            ("GET", "/app.js", gz, True, 200, BIG),
            ("GET", "/logo.png", gz, False, 200, b"p" * 3000),
            ("GET", "/logo.PNG", gz, True, 200, b"P" * 3000),
            ("GET", "/digits.txt", dict(gz, Connection="Upgrade"), False, 200, b"0123456789"),
            ("GET", "/digits.txt", dict(gz, Accept="text/event-stream"), False, 200, b"0123456789"),
            ("GET", "/digits.txt", {}, False, 200, b"0123456789"),
            ("GET", "/missing", gz, True, 404, b""),
            ("GET", "/digits.txt", dict(gz, Range="bytes=1-2"), True, 206, b"12"),
            ("POST", "/nowhere", gz, True, 404, b""),
            ("POST", "/nowhere", {}, False, 404, b"404 page not found"),
            ("OPTIONS", "/api/node/status", gz, True, 404, b""),
        ]
        for method, path, headers, compressed, status, body in cases:
            with self.subTest(method=method, path=path, headers=headers):
                got, h, raw = self.server.request(method, path, headers)
                self.assertEqual(got, status)
                if compressed:
                    self.assertEqual(h["Content-Encoding"], "gzip")
                    self.assertEqual(h["Vary"], "Accept-Encoding")
                    self.assertEqual(gzip.decompress(raw), body)
                    self.assertGreater(len(raw), 0)  # a complete stream, even when empty
                else:
                    self.assertNotIn("Content-Encoding", h)
                    self.assertEqual(raw, body)
        # The status call is compressed as well.
        status, h, raw = self.server.request("POST", "/api/node/status", gz)
        self.assertEqual((h["Content-Encoding"], h["Vary"]), ("gzip", "Accept-Encoding"))
        gzip.decompress(raw)
        # A 304 carries no body, compressed or not.
        status, h, raw = self.server.request("GET", "/digits.txt", dict(gz, **{"If-Modified-Since": MTIME_TEXT}))
        self.assertEqual((status, raw), (304, b""))

    @unittest.skipUnless(shutil.which("curl"), "curl is not installed")
    def test_curl_decodes_the_compressed_script(self):
        out = subprocess.run(["curl", "-sS", "--compressed", "-D", "-", "--noproxy", "*",
                              "http://127.0.0.1:%d/app.js" % self.server.port],
                             capture_output=True, timeout=30, check=True).stdout
        head, _, body = out.partition(b"\r\n\r\n")
        self.assertIn(b"content-encoding: gzip", head.lower())
        self.assertEqual(body, BIG)


class WithoutWebDist(unittest.TestCase):
    def test_every_get_and_head_is_an_empty_404(self):
        server = Server(None)
        try:
            for path in ("/", "/index.html", "/x/y"):
                for method in ("GET", "HEAD"):
                    status, h, body = server.request(method, path)
                    self.assertEqual((status, body), (404, b""), (method, path))
        finally:
            server.close()


if __name__ == "__main__":
    unittest.main()
