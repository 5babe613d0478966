#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/base/fd.h"
#include "lib/base/small_blocks.h"
#include "lib/base/strings.h"
#include "lib/base/utf8.h"

namespace {

using namespace std::string_literals;

TEST(DecodeRune, Table) {
  const struct {
    std::string bytes;
    std::size_t len;  // 0: no valid character starts here
    char32_t rune;
  } cases[] = {
      {"a", 1, U'a'},
      {"\x7f", 1, 0x7F},
      {"\xc2\x80", 2, 0x80},
      {"\xdf\xbf", 2, 0x7FF},
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xed\x9f\xbf", 3, 0xD7FF},
      {"\xee\x80\x80", 3, 0xE000},
      {"\xef\xbf\xbd" "tail", 3, 0xFFFD},  // only the first character is read
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      {"", 0, 0},
      {"\x80", 0, 0},                  // a continuation byte first
      {"\xc0\x80", 0, 0},              // overlong forms
      {"\xc1\xbf", 0, 0},
      {"\xe0\x9f\xbf", 0, 0},
      {"\xf0\x8f\xbf\xbf", 0, 0},
      {"\xed\xa0\x80", 0, 0},          // a surrogate
      {"\xf4\x90\x80\x80", 0, 0},      // past U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0},
      {"\xe2\x82", 0, 0},              // cut short
      {"\xe2\x28\xa1", 0, 0},          // a bad continuation byte
      {"\xf0\x90\x80\x7f", 0, 0},
  };
  for (const auto& c : cases) {
    char32_t r = 0x2A;
    EXPECT_EQ(base::DecodeRune(c.bytes, r), c.len) << base::HexLower(c.bytes);
    EXPECT_EQ(r, c.len > 0 ? c.rune : 0x2A) << base::HexLower(c.bytes);  // untouched on failure
  }
}

TEST(AppendRune, EncodesAndReplacesWhatUtf8CannotHold) {
  const struct {
    char32_t rune;
    std::string bytes;
  } cases[] = {
      {0, "\0"s}, {0x7F, "\x7f"}, {0x80, "\xc2\x80"}, {0x7FF, "\xdf\xbf"}, {0x800, "\xe0\xa0\x80"},
      {0xFFFF, "\xef\xbf\xbf"}, {0x10000, "\xf0\x90\x80\x80"}, {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      {0xD800, "\xef\xbf\xbd"}, {0xDFFF, "\xef\xbf\xbd"}, {0x110000, "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    base::AppendRune(out, c.rune);
    EXPECT_EQ(out, "x" + c.bytes) << std::hex << static_cast<uint32_t>(c.rune);
  }
}

TEST(CutUTF8, NeverEndsInsideACharacter) {
  const struct {
    std::string text;
    std::size_t max;
    std::string cut;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"a\xc3\xa9", 2, "a"},                  // é would be split
      {"a\xc3\xa9", 3, "a\xc3\xa9"},
      {"\xf0\x9f\x98\x80x", 3, ""},         // a four-byte emoji at the start
      {"ab\xff\xfe", 3, "ab\xff"},           // invalid bytes count one each
      {"ab\xe2\x82", 3, "ab\xe2"},           // a cut-off sequence is bytes too
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::CutUTF8(c.text, c.max), c.cut) << base::HexLower(c.text) << " " << c.max;
  }
  EXPECT_EQ(base::Abbreviate("short", 8), "short");
  EXPECT_EQ(base::Abbreviate("abcdefghij", 8), "abcde...");
  EXPECT_EQ(base::Abbreviate("abcd\xc3\xa9" "fgh", 8), "abcd...");
  EXPECT_LE(base::Abbreviate(std::string(1 << 20, 'x'), 512).size(), 512u);
}

TEST(Hex, DigitsBothWays) {
  std::string out;
  base::AppendHex(out, 0xBEEF, 4);
  base::AppendHex(out, 0xBEEF, 2);  // only the low digits
  base::AppendHex(out, 0xA, 3, /*upper=*/true);
  EXPECT_EQ(out, "beefef00A");
  EXPECT_EQ(base::HexLower("\x00\x7f\xff"s), "007fff");
  const std::string digits = "0123456789abcdefABCDEF";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    EXPECT_EQ(base::HexDigitValue(digits[i]), i < 16 ? static_cast<int>(i) : static_cast<int>(i) - 6) << digits[i];
  }
  for (const char c : "gG/:@`x \xff"s) EXPECT_EQ(base::HexDigitValue(c), -1) << c;
}

// Whether `fd` names an open descriptor of this process.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A block must hold every byte asked for, also when it comes back from the
// cache for another size of its class; blocks freed on a thread that ends
// must go back to the heap (the sanitizer builds see an overrun or a leak).
TEST(SmallBlocks, ReusedWithinAClassAndNeverShort) {
  std::vector<std::pair<char*, std::size_t>> blocks;
  for (std::size_t size : {1u, 31u, 32u, 33u, 64u, 65u, 200u, 255u, 256u, 257u, 1000u}) {
    auto* p = static_cast<char*>(base::AllocateSmallBlock(size));
    std::memset(p, 0x5a, size);
    blocks.emplace_back(p, size);
  }
  // A freed block serves the next request of its class, of any size in it.
  for (const auto& [size, other] : {std::pair<std::size_t, std::size_t>{40, 64}, {33, 40}, {250, 225}, {1, 32}}) {
    void* first = base::AllocateSmallBlock(size);
    base::FreeSmallBlock(first, size);
    auto* again = static_cast<char*>(base::AllocateSmallBlock(other));
    EXPECT_EQ(again, first) << size << " then " << other;
    std::memset(again, 0x33, other);
    base::FreeSmallBlock(again, other);
  }
  // Another class, or a size beyond the cached ones, does not take it.
  void* small = base::AllocateSmallBlock(32);
  base::FreeSmallBlock(small, 32);
  void* larger = base::AllocateSmallBlock(33);
  EXPECT_NE(larger, small);
  base::FreeSmallBlock(larger, 33);

  // Freed on a thread of their own, which then ends.
  std::thread([&blocks] {
    for (const auto& [p, size] : blocks) {
      for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(p[i], 0x5a) << size;
      base::FreeSmallBlock(p, size);
    }
    std::vector<void*> more;
    for (int i = 0; i < 100; ++i) more.push_back(base::AllocateSmallBlock(48));
    for (void* p : more) base::FreeSmallBlock(p, 48);
  }).join();
}

TEST(UniqueFd, ClosesWhatItHoldsOnce) {
  const int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  {
    base::UniqueFd first(a);
    base::UniqueFd second(std::move(first));  // the moved-from owner closes nothing
    EXPECT_FALSE(first.Ok());
    EXPECT_EQ(second.Get(), a);
    second.Reset(b);  // closes a, holds b
    EXPECT_FALSE(IsOpen(a));
    base::UniqueFd third;
    third = std::move(second);
    EXPECT_TRUE(IsOpen(b));
  }
  EXPECT_FALSE(IsOpen(b));

  const int c = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(c, 0);
  {
    base::UniqueFd owner(c);
    EXPECT_EQ(owner.Release(), c);
  }
  EXPECT_TRUE(IsOpen(c));  // given up, not closed
  ::close(c);
}

TEST(WriteAll, WritesEverythingOrReturnsTheErrno) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  base::UniqueFd read_end(fds[0]);
  base::UniqueFd write_end(fds[1]);
  EXPECT_EQ(base::WriteAll(write_end.Get(), "line\n"), 0);
  char got[8] = {};
  EXPECT_EQ(::read(read_end.Get(), got, sizeof got), 5);
  EXPECT_STREQ(got, "line\n");

  // A reader that went away: EPIPE (SIGPIPE ignored, as the programs do).
  read_end.Reset();
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  EXPECT_EQ(base::WriteAll(write_end.Get(), "lost"), EPIPE);
  ::sigaction(SIGPIPE, &old, nullptr);

  EXPECT_EQ(base::WriteAll(read_end.Get(), "x"), EBADF);  // -1: no descriptor
  EXPECT_EQ(base::WriteAll(read_end.Get(), ""), 0);       // nothing to write, nothing tried
}

}  // namespace
