"""Starting the built node as a process in a temporary working directory and
watching what it says, with deadlines instead of sleeps.

RN_BUILD_DIR names the build directory; RN_EMULATOR, when set, is put in
front of the program (the armhf build runs under qemu-user)."""

import os
import pty
import re
import resource
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

BUILD_DIR = os.environ.get("RN_BUILD_DIR", "build")
GOOD_ADDRESS = "0x52908400098527886E0F7030069857D2E4169EE7"
STAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
CACHE = "claimResponse-cache.json"
# Where the node under test serves its page.
WEB = ("127.0.0.1", 8001)


def program(name="reward-node"):
    return shlex.split(os.environ.get("RN_EMULATOR", "")) + [os.path.join(BUILD_DIR, name)]


def free_port():
    """A loopback port that nothing listens on right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def measuring_skipped():
    """Why the program's time and memory figures say nothing about it in this
    build (under an emulator, or built with sanitizers), or None."""
    if os.environ.get("RN_EMULATOR"):
        return "under an emulator"
    if any(os.environ.get(v) for v in ("ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS", "MSAN_OPTIONS")):
        return "a sanitizer build"
    try:
        with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
            if re.search(r"^REWARD_NODE_SANITIZE:STRING=\S", f.read(), re.M):
                return "a sanitizer build"
    except OSError:
        pass
    return None


def peak_rss_kib(pid):
    """The process's peak resident memory (VmHWM) in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM line")


def mount_small_tmpfs(test, prefix, options):
    """A new folder with a tmpfs mounted on it (`options` as for mount -o),
    for a working directory that runs full or turns read-only; skips `test`
    where mounting is not possible. The caller unmounts and removes it."""
    if os.geteuid() != 0:
        test.skipTest("mounting a tmpfs needs root")
    path = tempfile.mkdtemp(prefix=prefix)
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", path], capture_output=True, text=True)
    if r.returncode != 0:
        os.rmdir(path)
        test.skipTest("cannot mount a tmpfs here: " + r.stderr.strip())
    return path


def wait_for_port(port=8001, host="127.0.0.1", timeout=15.0, proc=None):
    """Waits until something accepts connections on host:port (the node's web
    port by default); fails at the deadline, or at once when `proc` (a Popen)
    has ended."""
    end = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection((host, port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > end or (proc is not None and proc.poll() is not None):
                raise AssertionError(f"nothing listens on {host}:{port} within {timeout}s")
            time.sleep(0.02)


class Stream:
    """Collects what a process writes to one descriptor (a pipe, or a
    terminal's master side), on a thread. `pipe` is a file object or a raw
    descriptor number."""

    def __init__(self, pipe):
        self.fd = pipe if isinstance(pipe, int) else pipe.fileno()
        self.data = b""
        self.cond = threading.Condition()
        self.closed = False
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        while True:
            try:
                chunk = os.read(self.fd, 65536)
            except OSError:  # a terminal's master side reads EIO once the other end is gone
                chunk = b""
            with self.cond:
                if not chunk:
                    self.closed = True
                    self.cond.notify_all()
                    return
                self.data += chunk
                self.cond.notify_all()

    def text(self):
        with self.cond:
            return self.data.decode("utf-8", "replace")

    def wait_for(self, pattern, timeout=15.0, count=1):
        """Waits until `pattern` (a regex) matched `count` times; returns the matches."""
        rx = re.compile(pattern, re.M)
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                found = rx.findall(self.data.decode("utf-8", "replace"))
                if len(found) >= count:
                    return found
                left = end - time.monotonic()
                if left <= 0 or self.closed:
                    raise AssertionError(
                        f"no {count}x {pattern!r} within {timeout}s; got:\n{self.data.decode('utf-8', 'replace')}")
                self.cond.wait(min(left, 0.5))

    def mark(self):
        """An offset into the text so far, for search_after."""
        with self.cond:
            return len(self.data.decode("utf-8", "replace"))

    def search_after(self, pattern, start=0, timeout=15.0):
        """Waits for the first match of `pattern` (dot matches newlines) in
        the text after offset `start`; returns the match object."""
        rx = re.compile(pattern, re.S)
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                m = rx.search(self.data.decode("utf-8", "replace"), start)
                if m:
                    return m
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {pattern!r} within {timeout}s; got {self.data[start:]!r}")
                self.cond.wait(min(left, 0.5))


class Node:
    """The node running in a fresh temporary directory (or `workdir`, which
    `own_dir` says whether to remove at the end). `env` adds to the
    environment; a value of None removes the variable. With `stdout_tty` the
    node's standard output is a terminal; `open_files` sets its soft and hard
    limit of open files."""

    def __init__(self, *args, workdir=None, env=None, address=GOOD_ADDRESS, stdout_tty=False, own_dir=None,
                 open_files=None):
        self.own_dir = workdir is None if own_dir is None else own_dir
        self.dir = workdir or tempfile.mkdtemp(prefix="rn-e2e-")
        argv = program() + (["-b", address] if address else []) + list(args)
        full_env = dict(os.environ)
        for k in ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"):
            full_env.pop(k, None)
        for k, v in (env or {}).items():
            if v is None:
                full_env.pop(k, None)
            else:
                full_env[k] = v
        self.terminal = None
        stdout = subprocess.PIPE
        if stdout_tty:
            self.terminal, stdout = pty.openpty()
        limit = None
        if open_files is not None:
            def limit():
                resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))
        self.proc = subprocess.Popen(argv, cwd=self.dir, env=full_env, stdin=subprocess.DEVNULL,
                                     stdout=stdout, stderr=subprocess.PIPE, preexec_fn=limit)
        if stdout_tty:
            os.close(stdout)  # the node holds the terminal's other side now
            self.stdout = Stream(self.terminal)
        else:
            self.stdout = Stream(self.proc.stdout)
        self.stderr = Stream(self.proc.stderr)

    def wait_listening(self, port, timeout=15.0):
        """Waits until the node's web service accepts connections on the port."""
        wait_for_port(port, timeout=timeout, proc=self.proc)

    def path(self, name):
        return os.path.join(self.dir, name)

    def read_file(self, name, timeout=15.0, expected=None):
        """The content of a file in the working directory once it exists
        (and equals `expected`, when given)."""
        end = time.monotonic() + timeout
        content = None
        while time.monotonic() < end:
            try:
                with open(self.path(name), encoding="utf-8") as f:
                    content = f.read()
                if expected is None or content == expected:
                    return content
            except FileNotFoundError:
                pass
            time.sleep(0.05)
        raise AssertionError(f"{name} did not become {expected!r} within {timeout}s; last: {content!r}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=10)
        for stream, pipe in ((self.stdout, self.proc.stdout), (self.stderr, self.proc.stderr)):
            with stream.cond:
                stream.cond.wait_for(lambda s=stream: s.closed, timeout=5)
            if pipe is not None:
                pipe.close()
        if self.terminal is not None:
            os.close(self.terminal)
            self.terminal = None
        if self.own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class SharedNode:
    """A test class whose tests share one fake validator and one node, which
    its setUpClass starts as cls.validator and cls.node; a class that changes
    this process's limit of open files keeps the old one in cls.old_limit.
    Both are stopped, and the limit given back, when the class is done."""

    @classmethod
    def ready_or_stop(cls, wait):
        """Runs `wait` (until the node is ready); when it fails, stops what
        setUpClass started, as unittest calls no tearDownClass then."""
        try:
            wait()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.node.stop()
        cls.validator.__exit__(None, None, None)
        if getattr(cls, "old_limit", None) is not None:
            resource.setrlimit(resource.RLIMIT_NOFILE, cls.old_limit)
