#include <gtest/gtest.h>

#include <string>

#include "lib/log/log.h"

namespace {

TEST(LogEscape, ControlsAndBrokenUTF8AreEscapedTheRestStays) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      // Ordinary texts, including what an amount, a proof or an error holds.
      {"", ""},
      {"1000000000000000000000", "1000000000000000000000"},
      {"eJwrSS0uUcjMKwYAE2sDjQ==", "eJwrSS0uUcjMKwYAE2sDjQ=="},
      {R"(claim too early: "wait" \ 60s <&>)", R"(claim too early: "wait" \ 60s <&>)"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0\xc2\xbf \xe2\x80\xa8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0\xc2\xbf \xe2\x80\xa8"},
      // A forged second line, terminal sequences, the bell.
      {"1\r\n2026/01/01 00:00:00 Claim success!", "1\\r\\n2026/01/01 00:00:00 Claim success!"},
      {"\x1b[31mred\x1b[0m\x07", "\\x1b[31mred\\x1b[0m\\x07"},
      {std::string("a\0b\tc\x7f", 6), "a\\x00b\\tc\\x7f"},
      {"\x01\x08\x0b\x0c\x1f", "\\x01\\x08\\x0b\\x0c\\x1f"},
      // C1 controls in UTF-8, and the same bytes alone, which are no UTF-8.
      {"\xc2\x9b" "31m\xc2\x80\xc2\x9f", "\\u009b31m\\u0080\\u009f"},
      {"\x9b" "31m\x85", "\\x9b31m\\x85"},
      // Broken or overlong sequences and surrogates, byte by byte.
      {"a\xff" "b\xe2\x82", "a\\xffb\\xe2\\x82"},
      {"\xc0\xaf\xed\xa0\x80", "\\xc0\\xaf\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(logging::Escape(c.in), c.out) << c.in;
}

}  // namespace
