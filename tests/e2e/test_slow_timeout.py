"""The 10-second limit of one claim call: a validator that never answers,
and one that trickles its body past the limit. Each takes over 10 seconds."""

import time
import unittest

from fake_validator import Answer, FakeValidator, claim_result
from harness import STAMP, Node
from test_faults import LATER, StreamingValidator, lines_before_success

URL = "http://127.0.0.1:8000/rpc/v1"


class TimeLimitTest(unittest.TestCase):
    def test_no_answer_fails_the_attempt_after_ten_seconds(self):
        with FakeValidator(Answer(delay=30), default=LATER) as v, Node() as node:
            v.wait_requests(1)
            started = time.monotonic()
            node.stderr.wait_for(rf'^{STAMP}Post "{URL}": context deadline exceeded '
                                 r"\(Client\.Timeout exceeded while awaiting headers\)$", timeout=20)
            self.assertGreater(time.monotonic() - started, 9)

    def test_a_body_trickled_past_the_limit_gives_one_line_then_the_loop_goes_on(self):
        body = '{"result":{"amount":"1","data":"' + "x" * 200 + '"}}'
        # Scripted before the node starts, which may claim at once.
        with StreamingValidator(Answer(body=body, trickle=0.1), claim_result("3", "", 3600), default=LATER) as v, \
                Node() as node:
            before = lines_before_success(node.stderr, timeout=30)
            self.assertEqual(len(before), 1, before)
            self.assertRegex(before[0], rf"^{STAMP}context deadline exceeded \(Client\.Timeout or context "
                                        r"cancellation while reading body\)$")
            self.assertEqual(v.count(), 2)


if __name__ == "__main__":
    unittest.main()
