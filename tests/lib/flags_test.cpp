/*
 * Runs command lines through flags::Parser and compares the outcome kind, its text and the option
 * fields that the parse wrote. Most parser tests build a fresh Target, take a parser bound to its
 * fields, and read those fields after Parse returns. The help tests compare layouts at given
 * widths, so they don't depend on the terminal the tests run in. The remaining tests call the
 * helpers directly: unquoting, display names, the streams Report writes to, and the width taken
 * from standard input. Those last two work on real pipes and a pseudo-terminal, where the order of
 * closing and restoring descriptors matters.
 */
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lib/flags/flags.h"
#include "node/options.h"

namespace {

// The node's own option table, plus a short flag -v so that clusters of
// short options can be tried.
struct Target {
  node::Options options;
  bool verbose = false;

  // The table holds pointers into this Target, which is how a parse reaches options and verbose.
  // The Target must therefore outlive the parser and stay at the same address.
  flags::Parser MakeParser(bool with_verbose = false) {
    std::vector<flags::Group> groups = node::OptionTable(options);
    if (with_verbose) {
      // Goes into the first group, next to the node's own options. A flag entry points to a bool
      // and takes no value, while a value entry points to a string.
      groups.front().options.push_back({.short_name = 'v', .description = "Talk more", .flag = &verbose});
    }
    flags::Parser p(std::move(groups));
    // A fixed width makes the help text that Parse returns equal to kHelp80 whatever terminal the
    // tests run in.
    p.SetWidth(80);
    return p;
  }
};

// Parse expects the program's name as word zero, so the test tables list just the words after it.
// The directory part is there on purpose: the help text must show "reward-node" alone.
std::vector<std::string> Args(std::vector<std::string> words) {
  words.insert(words.begin(), "/usr/bin/reward-node");
  return words;
}

// Descriptions start after 29 characters: 6 for the short-name part, 2 for "--", 19 for
// "beneficiary-address" and 2 for "=" and a blank. At width 80 that leaves 51 columns. The
// web-http description takes 43, and adding " (default:" would make 53, so the default moves to
// the next line.
const char* const kHelp80 =
    "Usage:\n"
    "  reward-node [OPTIONS]\n"
    "\n"
    "Application Options:\n"
    "  -b, --beneficiary-address= Beneficiary address to receive rewards\n"
    "      --web-http=            Web UI listen address (e.g. 127.0.0.1:8001)\n"
    "                             (default: 127.0.0.1:8001)\n"
    "      --version              Print version\n"
    "\n"
    "Help Options:\n"
    "  -h, --help                 Show this help message\n";

TEST(FlagsParse, ValueForms) {
  // Used by the one case that writes A without quotes, to show that a full address keeps its mixed
  // case. The quoted "A" in the other cases is just a one-letter value.
  const char* A = "0x00000000000000000000000000000000000000aA";
  // Each row gives all three fields, so a case also shows what it must leave alone. In {"-b=",
  // "x"} the "=" already supplies an empty value, so "x" is a plain word and is ignored. When an
  // option is repeated the last one wins: 1, then 2, then 3 leaves "3".
  const struct {
    std::vector<std::string> words;
    std::string address, web;
    bool version;
  } cases[] = {
      {{}, "", "127.0.0.1:8001", false},
      {{"--beneficiary-address=A"}, "A", "127.0.0.1:8001", false},
      {{"--beneficiary-address", "A"}, "A", "127.0.0.1:8001", false},
      {{"-bA"}, "A", "127.0.0.1:8001", false},
      {{"-b=A"}, "A", "127.0.0.1:8001", false},
      {{"-b", "A"}, "A", "127.0.0.1:8001", false},
      {{"-b", A}, A, "127.0.0.1:8001", false},
      // "=" inside a value is part of it; only the first one splits a long option.
      {{"--web-http==x=y"}, "", "=x=y", false},
      {{"-b=", "x"}, "", "127.0.0.1:8001", false},
      {{"-b", ""}, "", "127.0.0.1:8001", false},
      // Words that are no options are fine as values.
      {{"-b", "-"}, "-", "127.0.0.1:8001", false},
      {{"-b", "---x"}, "---x", "127.0.0.1:8001", false},
      // A value set on the command line, even an empty one, beats the default.
      {{"--web-http="}, "", "", false},
      {{"--web-http", "0.0.0.0:9"}, "", "0.0.0.0:9", false},
      {{"-b", "1", "-b", "2", "--beneficiary-address=3"}, "3", "127.0.0.1:8001", false},
      {{"--version"}, "", "127.0.0.1:8001", true},
      {{"--version", "-b", "abc"}, "abc", "127.0.0.1:8001", true},
      // Plain words, "-" and "---x" are ignored wherever they stand; "--" ends it all.
      {{"run", "-", "---x", "-b", "A", "more"}, "A", "127.0.0.1:8001", false},
      {{"run", "--", "--bogus", "-x"}, "", "127.0.0.1:8001", false},
      {{"-b", "A", "--", "-b", "B"}, "A", "127.0.0.1:8001", false},
      // A flag never takes the next word.
      {{"--version", "true"}, "", "127.0.0.1:8001", true},
      // Quoted values are unquoted in every form.
      {{"-b", "\"A\""}, "A", "127.0.0.1:8001", false},
      {{"-b\"A\""}, "A", "127.0.0.1:8001", false},
      {{"--beneficiary-address=\"a\\tb\\\"c\""}, "a\tb\"c", "127.0.0.1:8001", false},
      {{"--web-http=\"\""}, "", "", false},
      // Only a leading quote asks for unquoting.
      {{"-b", "A\""}, "A\"", "127.0.0.1:8001", false},
  };
  for (const auto& c : cases) {
    // A new Target per case, since a value or flag set by one command line would otherwise still
    // be there for the next.
    Target t;
    flags::Parser p = t.MakeParser();
    const flags::Outcome out = p.Parse(Args(c.words));
    std::string shown;
    // Brackets keep empty words and word borders visible in a failure message: {"-b", ""} prints
    // as [-b][].
    for (const auto& w : c.words) shown += "[" + w + "]";
    ASSERT_EQ(out.kind, flags::Outcome::Kind::kOk) << shown << ": " << out.text;
    EXPECT_EQ(t.options.BeneficiaryAddress, c.address) << shown;
    EXPECT_EQ(t.options.WebHTTPAddr, c.web) << shown;
    EXPECT_EQ(t.options.Version, c.version) << shown;
  }
}

// Letters of a cluster are read from left to right until one takes a value, and that one consumes
// the rest of the word. In "-vb=A", v sets the flag, b takes "=A", and the leading "=" is dropped
// to give "A". If b is the last letter, the next word is its value.
TEST(FlagsParse, ShortClusters) {
  const struct {
    std::vector<std::string> words;
    std::string address;
    bool verbose;
  } cases[] = {
      {{"-vbA"}, "A", true},
      {{"-vb=A"}, "A", true},
      {{"-vb", "A"}, "A", true},
      {{"-bv"}, "v", false},  // the rest of the word is -b's value
      {{"-vv"}, "", true},
  };
  for (const auto& c : cases) {
    Target t;
    // The clusters need -v in the table; without it "-vbA" would stop at v as an unknown flag.
    flags::Parser p = t.MakeParser(true);
    const flags::Outcome out = p.Parse(Args(c.words));
    ASSERT_EQ(out.kind, flags::Outcome::Kind::kOk) << c.words[0] << ": " << out.text;
    EXPECT_EQ(t.options.BeneficiaryAddress, c.address) << c.words[0];
    EXPECT_EQ(t.verbose, c.verbose) << c.words[0];
  }
}

// Messages are compared in full, including the opening backtick and closing apostrophe. An unknown
// flag is named without its dashes or its "=value" part, while a known one appears under its full
// display name, even if the user typed just one of its forms.
TEST(FlagsParse, Errors) {
  const struct {
    std::vector<std::string> words;
    const char* message;
  } cases[] = {
      {{"-x"}, "unknown flag `x'"},
      {{"-x=1"}, "unknown flag `x'"},
      {{"--foo=1"}, "unknown flag `foo'"},
      {{"--Version"}, "unknown flag `Version'"},
      {{"--beneficiary"}, "unknown flag `beneficiary'"},  // no abbreviations
      {{"--=x"}, "unknown flag `'"},
      {{"-\xc3\xa9"}, "unknown flag `\xc3\xa9'"},  // the whole character, not its first byte
      {{"-vx"}, "unknown flag `v'"},             // -v is not in this table
      {{"-b"}, "expected argument for flag `-b, --beneficiary-address'"},
      {{"--beneficiary-address"}, "expected argument for flag `-b, --beneficiary-address'"},
      {{"--web-http"}, "expected argument for flag `--web-http'"},
      {{"-b", "--web-http"}, "expected argument for flag `-b, --beneficiary-address', but got option `--web-http'"},
      {{"--web-http", "-x"}, "expected argument for flag `--web-http', but got option `-x'"},
      {{"-b", "--"}, "expected argument for flag `-b, --beneficiary-address', but got double dash `--'"},
      {{"--version=true"}, "bool flag `--version' cannot have an argument"},
      {{"--version="}, "bool flag `--version' cannot have an argument"},
      {{"--help=1"}, "bool flag `-h, --help' cannot have an argument"},
      {{"-h=1"}, "bool flag `-h, --help' cannot have an argument"},
      {{"-b", "\"abc"}, "invalid argument for flag `-b, --beneficiary-address' (expected string): invalid syntax"},
      {{"--web-http=\"a\"b\""}, "invalid argument for flag `--web-http' (expected string): invalid syntax"},
      // Reading stops at the first error, before a later help request.
      {{"-x", "--help"}, "unknown flag `x'"},
      {{"-b", "A", "--bogus", "-y"}, "unknown flag `bogus'"},
  };
  for (const auto& c : cases) {
    Target t;
    flags::Parser p = t.MakeParser();
    const flags::Outcome out = p.Parse(Args(c.words));
    EXPECT_EQ(out.kind, flags::Outcome::Kind::kError) << c.message;
    EXPECT_EQ(out.text, c.message);
  }
}

// Help takes effect as soon as it is read, so whatever follows can't turn the outcome into an
// error. In "-hb" and in the last case, -b has no value and would fail if reading went on.
TEST(FlagsParse, HelpStopsReading) {
  const std::vector<std::vector<std::string>> cases = {
      {"-h"}, {"--help"}, {"--version", "--help"}, {"--help", "--version"},
      {"--help", "-x"},  // stops before the error
      {"-hb"},           // h comes first in the cluster
      {"-b", "A", "-h", "-b"},
  };
  for (const auto& words : cases) {
    Target t;
    flags::Parser p = t.MakeParser();
    const flags::Outcome out = p.Parse(Args(words));
    EXPECT_EQ(out.kind, flags::Outcome::Kind::kHelp) << words[0];
    EXPECT_EQ(out.text, kHelp80) << words[0];
    // Defaults belong to a completed reading only.
    EXPECT_EQ(t.options.WebHTTPAddr, "") << words[0];
  }
}

TEST(FlagsHelp, LayoutAtTerminalWidths) {
  Target t;
  flags::Parser p = t.MakeParser();
  EXPECT_EQ(p.Help("reward-node", 80), kHelp80);

  // From 98 columns on, the default fits beside the description.
  const std::string wide =
      "      --web-http=            Web UI listen address (e.g. 127.0.0.1:8001) (default: 127.0.0.1:8001)\n";
  // 29 columns of names plus 69 of description and default make exactly 98.
  EXPECT_NE(p.Help("reward-node", 98).find(wide), std::string::npos) << p.Help("reward-node", 98);
  // One column less and the last word moves down; a line may fill its width exactly.
  const std::string narrower =
      "      --web-http=            Web UI listen address (e.g. 127.0.0.1:8001) (default:\n"
      "                             127.0.0.1:8001)\n";
  EXPECT_NE(p.Help("reward-node", 97).find(narrower), std::string::npos) << p.Help("reward-node", 97);
  const std::string exact =
      "      --web-http=            Web UI listen address (e.g. 127.0.0.1:8001)\n"
      "                             (default: 127.0.0.1:8001)\n";
  // 29 plus the 43 characters up to "8001)" fill 72 exactly, so a line as long as the width must
  // not wrap early.
  EXPECT_NE(p.Help("reward-node", 72).find(exact), std::string::npos) << p.Help("reward-node", 72);

  // 31 columns remain for text: "Beneficiary address to receive" takes 30, and "rewards" no longer
  // fits.
  EXPECT_EQ(p.Help("reward-node", 60),
            "Usage:\n"
            "  reward-node [OPTIONS]\n"
            "\n"
            "Application Options:\n"
            "  -b, --beneficiary-address= Beneficiary address to receive\n"
            "                             rewards\n"
            "      --web-http=            Web UI listen address (e.g.\n"
            "                             127.0.0.1:8001) (default:\n"
            "                             127.0.0.1:8001)\n"
            "      --version              Print version\n"
            "\n"
            "Help Options:\n"
            "  -h, --help                 Show this help message\n");

  // Narrower than the description column: still ten columns of text, and a
  // word longer than that stands alone rather than being cut.
  EXPECT_EQ(p.Help("x", 20),
            "Usage:\n"
            "  x [OPTIONS]\n"
            "\n"
            "Application Options:\n"
            "  -b, --beneficiary-address= Beneficiary\n"
            "                             address to\n"
            "                             receive\n"
            "                             rewards\n"
            "      --web-http=            Web UI\n"
            "                             listen\n"
            "                             address\n"
            "                             (e.g.\n"
            "                             127.0.0.1:8001)\n"
            "                             (default:\n"
            "                             127.0.0.1:8001)\n"
            "      --version              Print\n"
            "                             version\n"
            "\n"
            "Help Options:\n"
            "  -h, --help                 Show this\n"
            "                             help\n"
            "                             message\n");
}

// The column follows the longest long name of the table, help included.
TEST(FlagsHelp, ColumnFollowsLongestName) {
  std::string s;
  bool f = false;
  // The longest long name is the built-in "help", so the column is 6 + 2 + 4 + 2 = 14. An option
  // without a long name puts its "=" right after the short letter and is padded to the same
  // column.
  flags::Parser p({{"Group", {{.short_name = 's', .description = "Short only", .value = &s},
                              {.long_name = "ab", .description = "Flag", .flag = &f}}}});
  EXPECT_EQ(p.Help("p", 80),
            "Usage:\n"
            "  p [OPTIONS]\n"
            "\n"
            "Group:\n"
            "  -s=         Short only\n"
            "      --ab    Flag\n"
            "\n"
            "Help Options:\n"
            "  -h, --help  Show this help message\n");
}

// The name is the last path component once trailing slashes are dropped. A path of slashes alone
// gives "/", and an empty one gives ".".
TEST(FlagsHelp, ProgramName) {
  const struct {
    const char* arg0;
    const char* name;
  } cases[] = {
      {"/usr/bin/reward-node", "reward-node"}, {"reward-node", "reward-node"}, {"./bin/node/", "node"},
      {"a//", "a"}, {"///", "/"}, {"/", "/"}, {"", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(flags::ProgramName(c.arg0), c.name) << c.arg0;
    Target t;
    flags::Parser p = t.MakeParser();
    const flags::Outcome out = p.Parse({c.arg0, "-h"});
    // Cuts the help text just before "[OPTIONS]", which leaves the usage heading and the program
    // name to compare.
    EXPECT_EQ(out.text.substr(0, out.text.find('[')), std::string("Usage:\n  ") + c.name + " ") << c.arg0;
  }
  // Without any argument zero the program still gets a name.
  Target t;
  flags::Parser p = t.MakeParser();
  // An empty list has no word zero to skip, and must still end as a normal parse.
  EXPECT_EQ(p.Parse({}).kind, flags::Outcome::Kind::kOk);
}

TEST(FlagsUnquote, Literals) {
  // Inputs include their surrounding quotes; most are raw strings, so the backslashes reach
  // Unquote unchanged. Octal escapes have three digits: \101 is 65, "A". The expected "A\0" is
  // given a length because a plain literal would end at the zero byte.
  const struct {
    std::string in, out;
  } good[] = {
      {R"("")", ""},
      {R"("abc")", "abc"},
      {R"("\a\b\f\n\r\t\v\\\"")", "\a\b\f\n\r\t\v\\\""},
      {R"("\x41\x7a")", "Az"},
      {R"("\xff")", "\xff"},  // \x is a byte, not a character
      {R"("\101\000")", std::string("A\0", 2)},
      {R"("\377")", "\xff"},
      {R"("\u00e9\U0001F600")", "\xc3\xa9\xf0\x9f\x98\x80"},
      {"\"tab\tinside\rcr\"", "tab\tinside\rcr"},  // raw control characters other than newline pass
      {"\"\xc3\xa9\"", "\xc3\xa9"},
      {"\"\xff" "a\"", "\xef\xbf\xbd" "a"},  // a byte that is no UTF-8 becomes U+FFFD
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // an encoded surrogate too, byte by byte
  };
  for (const auto& c : good) {
    const auto r = flags::Unquote(c.in);
    ASSERT_TRUE(r.Ok()) << c.in;
    EXPECT_EQ(*r, c.out) << c.in;
  }
  // Some limits sit one step past a good case: \400 is 256, one more than the \377 a byte can
  // hold, and \U00110000 is just past the last code point. In "abc\" the final quote is escaped,
  // so the literal has no end.
  const char* bad[] = {
      "\"",         "\"abc",        "abc\"",     "\"a\"b\"",      "\"a\"\"", "\"a\nb\"",  R"("\'")",
      R"("\q")",    R"("\x4")",     R"("\x4g")", R"("\400")",     R"("\08")", R"("\u12")", R"("\ud800")",
      R"("\U00110000")", R"("abc\")", R"("\")", "'a'",
  };
  for (const char* s : bad) {
    const auto r = flags::Unquote(s);
    EXPECT_FALSE(r.Ok()) << s;
    if (!r.Ok()) {
      EXPECT_EQ(r.Err().Text(), "invalid syntax");
    }
  }
}

TEST(FlagsDisplay, Names) {
  std::string s;
  bool f = false;
  // Unlike the help layout, a missing short name leaves no indent here. The parser's error
  // messages show names in this same form.
  EXPECT_EQ(flags::DisplayName({.short_name = 'b', .long_name = "beneficiary-address", .value = &s}),
            "-b, --beneficiary-address");
  EXPECT_EQ(flags::DisplayName({.long_name = "web-http", .value = &s}), "--web-http");
  EXPECT_EQ(flags::DisplayName({.short_name = 'v', .flag = &f}), "-v");
}

// Reads what a pipe holds after its write end is closed.
std::string Drain(int fd) {
  std::string out;
  char buf[4096];
  // read returns 0 once every write end is closed, so callers must close theirs first or this loop
  // waits forever. A read error also ends it.
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// Help goes to the first descriptor and errors to the second, with a newline added to each; a
// normal outcome writes nothing. Help text already ends in a newline, so a blank line follows it.
TEST(FlagsReport, StreamsPerOutcome) {
  const struct {
    flags::Outcome outcome;
    const char* out;
    const char* err;
  } cases[] = {
      {{flags::Outcome::Kind::kHelp, "Usage:\n"}, "Usage:\n\n", ""},
      {{flags::Outcome::Kind::kError, "unknown flag `x'"}, "", "unknown flag `x'\n"},
      {{flags::Outcome::Kind::kOk, ""}, "", ""},
  };
  for (const auto& c : cases) {
    int out[2], err[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    flags::Report(c.outcome, out[1], err[1]);
    // Both write ends must be closed before draining. The texts are short enough for the pipe's
    // buffer, so Report can finish before anyone reads.
    close(out[1]);
    close(err[1]);
    EXPECT_EQ(Drain(out[0]), c.out);
    EXPECT_EQ(Drain(err[0]), c.err);
  }
}

// Puts a descriptor on standard input for one test and restores it after.
class StdinSwap {
 public:
  // saved_ is set before the body runs, so it duplicates the original input before dup2 replaces
  // descriptor 0. The caller keeps fd and still has to close it.
  explicit StdinSwap(int fd) : saved_(dup(0)) { dup2(fd, 0); }
  ~StdinSwap() {
    dup2(saved_, 0);
    close(saved_);
  }

 private:
  int saved_;
};

TEST(FlagsTerminal, WidthFromStandardInput) {
  // A pseudo-terminal gives the test a terminal whose size it can set. O_NOCTTY keeps it from
  // becoming the controlling terminal of the test process. The other side can be opened only after
  // grantpt and unlockpt.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);

  // 98 and 60 differ from the fallback of 80, so they show that the width is really read from the
  // terminal.
  for (const unsigned short cols : {uint16_t{98}, uint16_t{60}, uint16_t{0}}) {
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = cols;
    ASSERT_EQ(ioctl(slave, TIOCSWINSZ, &ws), 0);
    // Lives for one pass of the loop, so the original input is back before the next size is tried.
    StdinSwap swap(slave);
    EXPECT_EQ(flags::TerminalWidth(), cols == 0 ? 80 : cols);  // zero columns reads as 80
  }
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  {
    // A pipe has no window size, so the width falls back to 80. The inner block restores standard
    // input before the pipe is closed.
    StdinSwap swap(p[0]);
    EXPECT_EQ(flags::TerminalWidth(), 80);
  }
  close(p[0]);
  close(p[1]);
  close(slave);
  close(master);
}

}  // namespace
