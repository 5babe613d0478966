"""The 10-second limit of one claim call: a validator that never answers,
and one that trickles its body past the limit. Each takes over 10 seconds."""

import time
import unittest

from fake_validator import Answer, FakeValidator
from harness import STAMP, Node

URL = "http://127.0.0.1:8000/rpc/v1"


class TimeLimitTest(unittest.TestCase):
    def test_no_answer_fails_the_attempt_after_ten_seconds(self):
        with FakeValidator(Answer(delay=30), default=Answer(body='{"error":"later"}')) as v, Node() as node:
            v.wait_requests(1)
            started = time.monotonic()
            node.stderr.wait_for(rf'^{STAMP}Post "{URL}": context deadline exceeded '
                                 r"\(Client\.Timeout exceeded while awaiting headers\)$", timeout=20)
            self.assertGreater(time.monotonic() - started, 9)

    def test_a_body_trickled_past_the_limit(self):
        slow = Answer(body='{"result":{"amount":"1","data":"' + "x" * 100 + '"}}', trickle=0.2)
        with FakeValidator(slow, default=Answer(body='{"error":"later"}')), Node() as node:
            node.stderr.wait_for(rf"^{STAMP}context deadline exceeded "
                                 r"\(Client\.Timeout or context cancellation while reading body\)$", timeout=25)
            node.stderr.wait_for(rf"^{STAMP}later$", timeout=20)


if __name__ == "__main__":
    unittest.main()
