"""A validator, a cache file or an environment that means harm must not hurt
the node: answers shaped to blow up memory, a cache file that is a link, a
FIFO or a gigabyte, texts that try to forge log lines or drive the terminal,
and a proxy password that must not reach the log."""

import json
import os
import re
import shutil
import stat
import tempfile
import sys
import time
import unittest

from fake_validator import Answer, FakeValidator, claim_result
from harness import GOOD_ADDRESS, STAMP, Node, measuring_skipped, peak_rss_kib
from test_faults import post_status, proof, wait_for_port

CACHE = "claimResponse-cache.json"
MIB = 1 << 20
# The node's peak resident memory under hostile input must stay below this:
# what it keeps is tiny, only the text in flight may cost its size.
PEAK_LIMIT_KIB = 40 * 1024






def zeros_document(size, tail):
    """`{"x":[0,0,...],` + tail, exactly `size` bytes: a text that costs a
    tree reader a value per two bytes while the decoder keeps nothing of it."""
    head = b'{"x":[0'
    tail = b"]," + tail
    pairs, odd = divmod(size - len(head) - len(tail), 2)
    return head + b",0" * pairs + b" " * odd + tail


def umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


class MemoryTest(unittest.TestCase):
    def setUp(self):
        reason = measuring_skipped()
        if reason:
            self.skipTest(reason)

    def test_amplifying_answers_again_and_again(self):
        body = zeros_document(8 * MIB, b'"result":{"amount":"1"}}')
        self.assertEqual(len(body), 8 * MIB)  # the largest answer the client takes
        # nextClaimSeconds is absent: the next claim follows at once.
        with FakeValidator(default=Answer(body=body)) as v, Node() as node:
            end = time.monotonic() + 30
            while time.monotonic() < end and node.proc.poll() is None:
                time.sleep(0.2)
            self.assertIsNone(node.proc.poll(), node.stderr.text()[-2000:])
            peak = peak_rss_kib(node.proc.pid)
            print(f"\npeak resident memory {peak} KiB after {v.count()} answers of 8 MiB in 30 s",
                  file=sys.stderr)
            self.assertLess(peak, PEAK_LIMIT_KIB, f"peak resident memory {peak} KiB after {v.count()} answers")
            lines = [line[20:] for line in node.stderr.text().splitlines()]
            starts = [i for i, line in enumerate(lines) if line == "Claim success!"]
            self.assertGreaterEqual(len(starts), 3, lines[-8:])
            # Each answer gave the four ordinary lines (the last ones perhaps
            # still being written), or one ordinary error line.
            for i in starts[:-1]:
                self.assertEqual(lines[i:i + 4], ["Claim success!", "Amount: 1", "Proof: ", "Next claim in 0s"])
            others = [line for i, line in enumerate(lines) if not any(0 <= i - s < 4 for s in starts)]
            for line in others:
                self.assertRegex(line, r"^(Post |context deadline exceeded)", others)

    def test_amplifying_cache_file_at_start(self):
        data = proof(GOOD_ADDRESS, 77, 7)
        # As large as the node reads a cache file: the size it writes at most.
        content = zeros_document(MIB, b'"amount":"77","data":"' + data.encode() + b'"}')
        workdir = tempfile.mkdtemp(prefix="rn-hostile-")
        self.addCleanup(shutil.rmtree, workdir, True)
        with open(os.path.join(workdir, CACHE), "wb") as f:
            f.write(content)
        with FakeValidator(default=Answer(body='{"error":"later"}')), Node(workdir=workdir) as node:
            wait_for_port()
            status, answer = post_status()
            self.assertEqual(status, 200, answer)
            self.assertEqual((json.loads(answer)["Amount"], json.loads(answer)["Id"]), (77, 7))
            node.stderr.wait_for(rf"^{STAMP}later$", count=3)
            peak = peak_rss_kib(node.proc.pid)
            print(f"\npeak resident memory {peak} KiB with a 1 MiB cache file", file=sys.stderr)
            self.assertLess(peak, PEAK_LIMIT_KIB, f"peak resident memory {peak} KiB")

    def test_gigabyte_cache_file_is_not_read(self):
        workdir = tempfile.mkdtemp(prefix="rn-hostile-")
        self.addCleanup(shutil.rmtree, workdir, True)
        with open(os.path.join(workdir, CACHE), "wb") as f:
            f.truncate(1 << 30)  # sparse: costs the disk nothing
        with FakeValidator(default=claim_result("3", "", 1)), Node(workdir=workdir) as node:
            # Stores go on (the first one replaces the big file) while the
            # load has long given up.
            node.stderr.wait_for(rf"^{STAMP}Claim success!$", count=3, timeout=20)
            self.assertEqual(node.read_file(CACHE), '{\n    "amount": "3",\n    "nextClaimSeconds": 1\n}')
            peak = peak_rss_kib(node.proc.pid)
            self.assertLess(peak, PEAK_LIMIT_KIB, f"peak resident memory {peak} KiB")


class CacheFileTest(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="rn-hostile-")
        self.addCleanup(shutil.rmtree, self.workdir, True)
        self.cache = os.path.join(self.workdir, CACHE)

    def test_store_replaces_a_link_and_leaves_its_target_alone(self):
        elsewhere = tempfile.mkdtemp(prefix="rn-hostile-target-")
        self.addCleanup(shutil.rmtree, elsewhere, True)
        victim = os.path.join(elsewhere, "victim")
        with open(victim, "w") as f:
            f.write('{"amount":"victim"}')
        os.chmod(victim, 0o600)
        os.symlink(victim, self.cache)
        with FakeValidator(default=claim_result("7", "", 3600)), Node(workdir=self.workdir) as node:
            node.read_file(CACHE, expected='{\n    "amount": "7",\n    "nextClaimSeconds": 3600\n}')
            st = os.lstat(self.cache)
            self.assertTrue(stat.S_ISREG(st.st_mode), "the link itself is replaced")
            self.assertEqual(stat.S_IMODE(st.st_mode), 0o666 & ~umask())
            self.assertEqual(st.st_uid, os.geteuid())
            self.assertIsNone(node.proc.poll())
        with open(victim) as f:
            self.assertEqual(f.read(), '{"amount":"victim"}')
        self.assertEqual(stat.S_IMODE(os.stat(victim).st_mode), 0o600)

    def test_a_record_too_large_for_the_file_leaves_the_last_one(self):
        # 7 MiB of "<" would be a 42 MiB file, more than a start reads: the
        # store fails, and the page still comes up after a restart.
        ordinary = proof(GOOD_ADDRESS, 5, 5)
        huge = claim_result("6", "<" * (7 * MIB), 3600)
        with FakeValidator(claim_result("5", ordinary, 0), huge), Node(workdir=self.workdir, own_dir=False) as node:
            node.stderr.wait_for(rf"^{STAMP}write {CACHE}: record of 44040259 bytes is larger than 1048576 bytes$")
            self.assertIsNone(node.proc.poll())
        with open(self.cache) as f:
            self.assertEqual(json.load(f), {"amount": "5", "data": ordinary})
        with FakeValidator(default=Answer(body='{"error":"later"}')), Node(workdir=self.workdir, own_dir=False) as node:
            wait_for_port(proc=node.proc)
            status, answer = post_status()
            self.assertEqual(status, 200, answer)
            self.assertEqual(json.loads(answer)["Amount"], 5)

    def test_fifo_holds_up_nothing(self):
        os.mkfifo(self.cache)
        with FakeValidator(claim_result("1", "", 0), claim_result("2", "", 3600)), \
                Node(workdir=self.workdir) as node:
            node.stderr.wait_for(rf"^{STAMP}Next claim in 3600s$")
            node.read_file(CACHE, expected='{\n    "amount": "2",\n    "nextClaimSeconds": 3600\n}')
            self.assertEqual(len(re.findall(r"Claim success!", node.stderr.text())), 2)
            self.assertIsNone(node.proc.poll())


class LogTest(unittest.TestCase):
    def test_outside_text_cannot_forge_lines_or_drive_the_terminal(self):
        forged = "\r\n2026/01/01 00:00:00 Claim success!"
        hostile_error = json.dumps({"error": "denied" + forged + "\x1b]0;owned\x07"})
        ordinary = claim_result("100", 'caf\u00e9 \\ <&> "q" \u20ac', 0)
        hostile = claim_result("1\x1b[2J\x1b[H", "\u009b31mx\x7f\tProof: eJw=" + forged, 3600)
        with FakeValidator(Answer(body=hostile_error), ordinary, hostile) as v, Node() as node:
            node.stderr.wait_for(rf"^{STAMP}Next claim in 3600s$")
            raw = node.stderr.data
        lines = raw.decode("utf-8").splitlines()
        messages = [line[20:] for line in lines]
        self.assertEqual(messages, [
            r"denied\r\n2026/01/01 00:00:00 Claim success!\x1b]0;owned\x07",
            "Claim success!",
            'Amount: 100',
            'Proof: caf\u00e9 \\ <&> "q" \u20ac',  # ordinary text, byte for byte
            "Next claim in 0s",
            "Claim success!",
            r"Amount: 1\x1b[2J\x1b[H",
            r"Proof: \u009b31mx\x7f\tProof: eJw=\r\n2026/01/01 00:00:00 Claim success!",
            "Next claim in 3600s",
        ])
        for line in lines:
            self.assertRegex(line, rf"^{STAMP}")
        self.assertIsNone(re.search(rb"[\x00-\x09\x0b-\x1f\x7f]|\xc2[\x80-\x9f]", raw), raw)

    def test_proxy_password_stays_out_of_the_log(self):
        # The validator sends the node to a name it reaches only through the
        # proxy, whose name cannot be resolved.
        redirect = Answer(status=307, headers={"Location": "http://validator.invalid/rpc/v1"})
        env = {"HTTP_PROXY": "http://user:PASSWORD@proxy.invalid:3128"}
        with FakeValidator(redirect, default=claim_result("1", "", 3600)), Node(env=env) as node:
            node.stderr.wait_for(rf"^{STAMP}Claim success!$", timeout=25)
            text = node.stderr.text()
        # The proxy is named by its host alone, as Go's client does; without
        # a name server the lookup fails for want of an answer.
        self.assertRegex(text.splitlines()[0], rf'^{STAMP}Post "http://validator\.invalid/rpc/v1": '
                                              r"proxyconnect tcp: dial tcp: lookup proxy\.invalid: "
                                              r"(no such host|temporary failure in name resolution)$")
        self.assertNotIn("PASSWORD", text)
        self.assertNotIn("user", text)


class RedirectTest(unittest.TestCase):
    def test_a_location_with_blanks_stays_one_target(self):
        # Sent as it stands, the Location would add words to the request line.
        redirect = Answer(status=307, headers={"Location": "/x HTTP/1.1 ignored"})
        with FakeValidator(redirect, default=claim_result("1", "", 3600)) as v, Node() as node:
            node.stderr.wait_for(rf"^{STAMP}Next claim in 3600s$")
            requests = v.wait_requests(2)
        self.assertEqual([r.request_line for r in requests],
                         ["POST /rpc/v1 HTTP/1.1", "POST /x%20HTTP/1.1%20ignored HTTP/1.1"])
        self.assertEqual(requests[1].body, requests[0].body)


if __name__ == "__main__":
    unittest.main()
