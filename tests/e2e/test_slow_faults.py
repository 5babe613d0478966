"""A validator that trickles its answer past the 10-second limit: one error
line, then the loop claims again. Takes over 10 seconds."""

import unittest

from fake_validator import Answer, claim_result
from harness import STAMP, Node
from test_faults import LATER, StreamingValidator, lines_before_success


class SlowValidatorFaultTest(unittest.TestCase):
    def test_a_trickled_body_gives_one_line_then_the_loop_goes_on(self):
        body = '{"result":{"amount":"1","data":"' + "x" * 200 + '"}}'
        with StreamingValidator(Answer(body=body, trickle=0.1), claim_result("3", "", 3600), default=LATER) as v, \
                Node() as node:
            before = lines_before_success(node.stderr, timeout=30)
            self.assertEqual(len(before), 1, before)
            self.assertRegex(before[0], rf"^{STAMP}context deadline exceeded \(Client\.Timeout or context "
                                        r"cancellation while reading body\)$")
            self.assertEqual(v.count(), 2)


if __name__ == "__main__":
    unittest.main()
