// The Host header checks: its form, and which names count as loopback.
#include "lib/http/layers/host_check.h"

#include <gtest/gtest.h>

namespace {

TEST(HostCheck, Loopback) {
  const struct {
    const char* host;
    bool loopback;
  } cases[] = {
      {"localhost", true},
      {"LOCALHOST:8001", true},
      {"localhost.", true},
      {"127.0.0.1", true},
      {"127.0.0.1:8001", true},
      {"127.255.0.9:1", true},
      {"127.0.0.1:", true},  // an empty port, as URLs allow
      {"[::1]", true},
      {"[::1]:8001", true},
      {"[0:0:0:0:0:0:0:1]:80", true},
      {"[::ffff:127.0.0.1]", true},
      {"attacker.example", false},
      {"attacker.example:8001", false},
      {"localhost.attacker.example", false},
      {"127.0.0.1.attacker.example", false},
      {"localhost:8001.attacker.example", false},
      {"128.0.0.1", false},
      {"0.0.0.0", false},
      {"10.0.0.1:8001", false},
      {"127.1", false},  // no shorthand forms
      {"0x7f.0.0.1", false},
      {"::1", false},  // an IPv6 address needs its brackets
      {"[::2]", false},
      {"[::1", false},
      {"[::1]8001", false},
      {"localhost:80a", false},
      {"127.0.0.1:80:80", false},
  };
  // A mismatch does not end the loop, so one run reports each failing row by its host.
  for (const auto& c : cases) EXPECT_EQ(http::IsLoopbackHost(c.host), c.loopback) << c.host;
}

// Form says nothing about loopback: example.com:8001 passes here, and so does an empty value.
TEST(HostCheck, Form) {
  const struct {
    // The last row's literal is split because a hex escape takes in every hex digit after it:
    // unsplit, \xbc would swallow the c of "cher".
    const char* host;
    bool valid;
  } cases[] = {
      {"", true},
      {"example.com:8001", true},
      {"[::1]:8001", true},
      {"xn--bcher-kva.example", true},
      {"a_b-c~d!$&'()*+,;=%20", true},
      {"a b", false},
      {"a\tb", false},
      {"a/b", false},
      {"a@b", false},
      {"a\"b", false},
      {"a\x7f", false},
      {"b\xc3\xbc" "cher.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(http::ValidHostHeader(c.host), c.valid) << c.host;
}

}  // namespace
