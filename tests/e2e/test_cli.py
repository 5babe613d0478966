"""Start-up of the built program as a process: help, version, option errors,
the address check, and a node that keeps running once it is given a good
address. Each run happens in a fresh temporary working directory."""

import calendar
import fcntl
import os
import pty
import re
import shlex
import struct
import subprocess
import tempfile
import termios
import time
import unittest

BUILD_DIR = os.environ.get("RN_BUILD_DIR", "")
BINARY = os.path.join(BUILD_DIR, "reward-node")

GOOD = "0x52908400098527886E0F7030069857D2E4169EE7"
STAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "

HELP_80 = (
    "Usage:\n"
    "  {name} [OPTIONS]\n"
    "\n"
    "Application Options:\n"
    "  -b, --beneficiary-address= Beneficiary address to receive rewards\n"
    "      --web-http=            Web UI listen address (e.g. 127.0.0.1:8001)\n"
    "                             (default: 127.0.0.1:8001)\n"
    "      --version              Print version\n"
    "\n"
    "Help Options:\n"
    "  -h, --help                 Show this help message\n"
    "\n"
)


def run(args, argv0=None, stdin=subprocess.DEVNULL, env=None):
    """Runs the program to its end in a temporary working directory."""
    emulator = shlex.split(os.environ.get("RN_EMULATOR", ""))
    if emulator:
        # qemu-user sets the program's argument zero with -0.
        argv, executable = emulator + ([] if argv0 is None else ["-0", argv0]) + [BINARY] + args, None
    else:
        argv, executable = [BINARY if argv0 is None else argv0] + args, BINARY
    with tempfile.TemporaryDirectory() as cwd:
        return subprocess.run(
            argv,
            executable=executable,
            cwd=cwd,
            stdin=stdin,
            capture_output=True,
            env=env,
            timeout=30,
        )


def terminal(columns):
    """A pseudo-terminal of the given width; returns (master, slave)."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    return master, slave


class StartUp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A missing program is a failure, not a reason to pass quietly.
        if not os.access(BINARY, os.X_OK):
            raise AssertionError("no reward-node in RN_BUILD_DIR=%r" % BUILD_DIR)

    def assertFatal(self, proc, message):
        """Nothing on stdout, the one fatal log line on stderr, status 1."""
        self.assertEqual(proc.stdout, b"")
        self.assertRegex(proc.stderr.decode(), "^" + STAMP + re.escape(message) + "\n\\Z")
        self.assertEqual(proc.returncode, 1)

    def test_help(self):
        for args in (["--help"], ["-h"], ["--version", "--help"], ["--help", "--version"],
                     ["-hb"], ["-b", "abc", "--help", "-x"], ["run", "-h"]):
            with self.subTest(args=args):
                proc = run(args)
                self.assertEqual(proc.stdout.decode(), HELP_80.format(name="reward-node"))
                self.assertEqual(proc.stderr, b"")
                self.assertEqual(proc.returncode, 0)

    def test_help_names_the_program_by_argument_zero(self):
        for argv0, name in (("/opt/bin/node-a", "node-a"), ("dir/node-b///", "node-b"), ("///", "/"), ("", ".")):
            with self.subTest(argv0=argv0):
                proc = run(["--help"], argv0=argv0)
                self.assertEqual(proc.stdout.decode(), HELP_80.format(name=name))
                self.assertEqual(proc.returncode, 0)

    def test_help_follows_the_terminal_on_standard_input(self):
        wide = "      --web-http=            Web UI listen address (e.g. 127.0.0.1:8001) (default: 127.0.0.1:8001)\n"
        narrow = ("  -b, --beneficiary-address= Beneficiary address to receive\n"
                  "                             rewards\n")
        for columns, expect in ((98, wide), (60, narrow), (0, None)):
            with self.subTest(columns=columns):
                master, slave = terminal(columns)
                try:
                    proc = run(["--help"], stdin=slave)
                finally:
                    os.close(slave)
                    os.close(master)
                self.assertEqual(proc.returncode, 0)
                if expect is None:  # a terminal that reports no width reads as 80 columns
                    self.assertEqual(proc.stdout.decode(), HELP_80.format(name="reward-node"))
                else:
                    self.assertIn(expect, proc.stdout.decode())

    def test_version(self):
        # The address is not checked for --version.
        for args in (["--version"], ["--version", "-b", "abc"], ["-b", "abc", "--version"]):
            with self.subTest(args=args):
                proc = run(args)
                self.assertEqual(proc.stdout, b"v0.1.0\n")
                self.assertEqual(proc.stderr, b"")
                self.assertEqual(proc.returncode, 0)

    def test_option_errors(self):
        cases = [
            (["-b"], "expected argument for flag `-b, --beneficiary-address'"),
            (["--web-http"], "expected argument for flag `--web-http'"),
            (["-b", "--web-http"],
             "expected argument for flag `-b, --beneficiary-address', but got option `--web-http'"),
            (["-b", "--"], "expected argument for flag `-b, --beneficiary-address', but got double dash `--'"),
            (["--version=true"], "bool flag `--version' cannot have an argument"),
            (["-h=1"], "bool flag `-h, --help' cannot have an argument"),
            (["-x"], "unknown flag `x'"),
            (["--Version"], "unknown flag `Version'"),
            (["--foo=1"], "unknown flag `foo'"),
            (["-x", "--help"], "unknown flag `x'"),
            (["--version", "-x"], "unknown flag `x'"),  # a parsing error prevails over the version
            (["-b", '"' + GOOD],
             "invalid argument for flag `-b, --beneficiary-address' (expected string): invalid syntax"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                proc = run(args)
                self.assertEqual(proc.stdout, b"")
                # The parser's message, then the same message as a fatal log line.
                self.assertRegex(proc.stderr.decode(),
                                 "^" + re.escape(message) + "\n" + STAMP + re.escape(message) + "\n\\Z")
                self.assertEqual(proc.returncode, 1)

    def test_missing_or_malformed_address(self):
        for args in ([], ["run", "--", "--bogus"], ["-b", "abc"], ["-b", GOOD + "\n"], ["-b", " " + GOOD],
                     ["-b", "0X" + GOOD[2:]], ["-b", GOOD[:-1]], ["-b", GOOD + "0"], ["-b", GOOD[:-1] + "g"],
                     ["--web-http=127.0.0.1:0"]):
            with self.subTest(args=args):
                self.assertFatal(run(args), "invalid wallet address")

    def test_log_stamp_is_local_time(self):
        env = dict(os.environ, TZ="XST-5")  # five hours east of UTC, no zone files needed
        before = time.time()
        proc = run([], env=env)
        after = time.time()
        self.assertFatal(proc, "invalid wallet address")
        stamp = proc.stderr.decode()[:19]
        shown = calendar.timegm(time.strptime(stamp, "%Y/%m/%d %H:%M:%S")) - 5 * 3600
        self.assertTrue(int(before) <= shown <= after, (stamp, before, after))

    def test_good_address_keeps_running(self):
        for args in (["-b", GOOD], ["-b" + GOOD.lower()], ["--beneficiary-address=" + GOOD],
                     ["-b", '"' + GOOD + '"']):
            with self.subTest(args=args), tempfile.TemporaryDirectory() as cwd:
                proc = subprocess.Popen(shlex.split(os.environ.get("RN_EMULATOR", "")) + [BINARY, "--web-http=127.0.0.1:0"] + args, cwd=cwd,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    # It claims forever: still there after a while means start-up passed.
                    with self.assertRaises(subprocess.TimeoutExpired):
                        proc.wait(timeout=1.5)
                finally:
                    proc.kill()
                    _, err = proc.communicate(timeout=10)
                self.assertNotIn(b"invalid wallet address", err)
                self.assertNotIn(b"Panic", err)


if __name__ == "__main__":
    unittest.main()
