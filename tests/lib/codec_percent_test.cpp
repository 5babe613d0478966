#include <gtest/gtest.h>

#include <string>

#include "lib/codec/percent.h"

namespace {

using namespace std::string_literals;

TEST(PercentDecode, Table) {
  const struct {
    std::string text;
    std::string lenient;  // what the lenient decoder gives
    std::string strict;   // what the strict one gives, or its error text
    bool strict_ok;
  } cases[] = {
      {"", "", "", true},
      {"plain/path", "plain/path", "plain/path", true},
      {"%41%62", "Ab", "Ab", true},
      {"%4a%4A", "JJ", "JJ", true},  // either case of hex digit
      {"a+b", "a+b", "a+b", true},    // "+" is no blank here
      {"%2B%20", "+ ", "+ ", true},
      {"%00x", "\0x"s, "\0x"s, true},
      {"j%C3%BCrgen", "j\xc3\xbcrgen", "j\xc3\xbcrgen", true},
      {"\xc3\xa4%25", "\xc3\xa4%", "\xc3\xa4%", true},  // raw bytes past ASCII pass as they are
      {"%2541", "%41", "%41", true},                      // decoded once, not twice
      // a "%" that begins no escape: kept, or the error quoting it
      {"100%", "100%", "invalid URL escape \"%\"", false},
      {"%4", "%4", "invalid URL escape \"%4\"", false},
      {"a%4Gb", "a%4Gb", "invalid URL escape \"%4G\"", false},
      {"%zz%41", "%zzA", "invalid URL escape \"%zz\"", false},
      {"%%41", "%A", "invalid URL escape \"%%4\"", false},
      {"%41%", "A%", "invalid URL escape \"%\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(codec::PercentDecodeLenient(c.text), c.lenient);
    auto strict = codec::PercentDecode(c.text);
    ASSERT_EQ(strict.Ok(), c.strict_ok) << strict.Err().Text();
    EXPECT_EQ(strict.Ok() ? *strict : strict.Err().Text(), c.strict);
  }
}

TEST(PercentDecode, WhereAnEscapeBegins) {
  const std::string text = "%41%4%g1%";
  const bool want[] = {true, false, false, false, false, false, false, false, false};
  for (std::size_t i = 0; i < text.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(codec::IsPercentEscape(text, i), want[i]);
  }
}

}  // namespace
