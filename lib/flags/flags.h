// A table-driven command-line option parser.
//
// Words after argument zero are read in order. "-x" (one letter per option,
// letters may be clustered) and "--name" are options; "-", "---x" and plain
// words are ignored wherever they stand, and "--" ends the options. A value is
// taken after "=" or from the rest of a short cluster, or else from the next
// word, which must be neither an option nor "--". A value that begins with a
// double quote is unquoted as a double-quoted string literal. Reading stops at
// the first error or at -h/--help; defaults fill the options that did not
// appear once every word has been read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace flags {

struct Option {
  char short_name = 0;    // 0: none
  std::string long_name{};  // empty: none
  std::string description{};
  // Exactly one of the two targets is set: a value-taking option stores its
  // text, a flag stores true.
  std::string* value = nullptr;
  bool* flag = nullptr;
  // Given to a value-taking option that did not appear; shown in the help.
  std::optional<std::string> default_value = std::nullopt;
  // Internal: set for the built-in -h/--help.
  bool help = false;
};

struct Group {
  std::string name;
  std::vector<Option> options;
};

struct [[nodiscard]] Outcome {
  enum class Kind { kOk, kHelp, kError };
  Kind kind = Kind::kOk;
  // The help text for kHelp, the error message for kError.
  std::string text;
};

class Parser {
 public:
  // The groups in help order; a "Help Options" group with -h/--help is added last.
  explicit Parser(std::vector<Group> groups);

  // args[0] is the program path; it names the program in the help text.
  // Writes nothing.
  Outcome Parse(const std::vector<std::string>& args);

  // The help text at a terminal width, every line ending in a newline.
  std::string Help(std::string_view program, int width) const;

  // The width the help text is laid out for; TerminalWidth() unless set.
  void SetWidth(int width) { width_ = width; }

 private:
  const Option* FindLong(std::string_view name) const;
  const Option* FindShort(char name) const;
  struct Pass;
  // One word of options: "--name[=value]", or a cluster of short ones. It
  // may take the next word as a value (and advance `i` past it).
  std::optional<Outcome> ParseLong(Pass& pass, std::string_view word, size_t& i) const;
  std::optional<Outcome> ParseShort(Pass& pass, std::string_view word, size_t& i) const;
  Outcome HelpOutcome(const Pass& pass) const;

  std::vector<Group> groups_;
  std::optional<int> width_;
};

// Writes an outcome where the user expects it: the help text and one empty
// line on standard output, an error message and a newline on standard error.
// Nothing for kOk.
void Report(const Outcome& outcome, int out_fd = 1, int err_fd = 2);

// "-b, --beneficiary-address", "--web-http", "-x": how messages name an option.
std::string DisplayName(const Option& option);

// The last element of a program path: trailing slashes ignored, "/" when
// only slashes remain, "." for an empty path.
std::string ProgramName(std::string_view path);

// The column count of the terminal on standard input; 80 when standard input
// is no terminal or reports zero columns.
int TerminalWidth();

// Unquotes a double-quoted string literal: the whole text is one literal with
// the usual backslash escapes (\a \b \f \n \r \t \v \\ \" \xNN \NNN \uNNNN
// \UNNNNNNNN), no raw newline and no unescaped quote inside. Bytes that are no
// valid UTF-8 come out as U+FFFD.
base::Result<std::string> Unquote(std::string_view quoted);

}  // namespace flags
