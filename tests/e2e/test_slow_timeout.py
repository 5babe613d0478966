"""The 10-second limit of one claim call, as the running node keeps it: a
validator that never answers fails the attempt after ten seconds. Where the
limit stands (head or body, redirects, a trickled body) is checked by the
unit tests of httpPost with a short limit."""

import time
import unittest

from fake_validator import Answer, FakeValidator
from harness import STAMP, Node
from test_faults import LATER

URL = "http://127.0.0.1:8000/rpc/v1"


class TimeLimitTest(unittest.TestCase):
    def test_no_answer_fails_the_attempt_after_ten_seconds(self):
        with FakeValidator(Answer(delay=30), default=LATER) as v, Node() as node:
            v.wait_requests(1)
            started = time.monotonic()
            node.stderr.wait_for(rf'^{STAMP}Post "{URL}": context deadline exceeded '
                                 r"\(Client\.Timeout exceeded while awaiting headers\)$", timeout=20)
            self.assertGreater(time.monotonic() - started, 9)


if __name__ == "__main__":
    unittest.main()
