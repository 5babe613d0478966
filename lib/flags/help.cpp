// The help text, the names options go by, and where outcomes are written.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "lib/base/fd.h"
#include "lib/base/strings.h"
#include "lib/flags/flags.h"

namespace flags {
namespace {

// Terminal columns a text takes: one per character, not per byte.
size_t Columns(std::string_view s) {
  // UTF-8 continuation bytes have the form 10xxxxxx. Leaving them out counts one column per
  // character, so a two-byte "é" counts once.
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Greedy word wrap at blanks; a word longer than the limit stands alone on
// its line rather than being cut.
std::vector<std::string> Wrap(std::string_view text, size_t limit) {
  std::vector<std::string> lines;
  for (std::string_view paragraph : base::Split(text, '\n')) {
    std::string line;
    size_t start = 0;
    while (start <= paragraph.size()) {
      size_t end = paragraph.find(' ', start);
      if (end == std::string_view::npos) end = paragraph.size();
      const std::string_view word = paragraph.substr(start, end - start);
      // After the last word this is size + 1, which ends the loop. Doubled or trailing blanks give
      // empty words, which are skipped.
      start = end + 1;
      if (word.empty()) continue;
      if (line.empty()) {
        line = word;
      } else if (Columns(line) + 1 + Columns(word) <= limit) {
        line += ' ';
        line += word;
      } else {
        lines.push_back(std::move(line));
        line = word;
      }
    }
    // Pushed even when empty, so a blank line in a description survives and Help can rely on
    // lines.front().
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string OptionPart(const Option& o) {
  std::string part = "  ";
  if (o.short_name != 0) {
    part += '-';
    part += o.short_name;
  } else {
    // Blanks stand in for the missing "-x" and, below, for the ", ", so long names line up whether
    // or not there is a short one.
    part += "  ";
  }
  if (!o.long_name.empty()) {
    part += o.short_name != 0 ? ", " : "  ";
    part += "--" + o.long_name;
  }
  if (o.value != nullptr) part += '=';
  return part;
}


}  // namespace

std::string Parser::Help(std::string_view program, int width) const {
  size_t longest = 0;
  for (const auto& g : groups_)
    for (const auto& o : g.options) longest = std::max(longest, Columns(o.long_name));
  // Descriptions start ten columns after the longest long name, which leaves
  // room for "  -x, --" and "=" and one blank.
  const size_t column = longest + 10;
  // Subtracted as int because a narrow terminal makes it negative. With a longest name of 20 the
  // column is 30: width 80 leaves 50 for text, width 35 would leave 5 and is raised to 10.
  const size_t limit = static_cast<size_t>(std::max(width - static_cast<int>(column), 10));

  std::string out = "Usage:\n  " + std::string(program) + " [OPTIONS]\n";
  for (const auto& g : groups_) {
    if (g.options.empty()) continue;
    out += "\n" + g.name + ":\n";
    for (const auto& o : g.options) {
      std::string part = OptionPart(o);
      std::string text = o.description;
      // An empty default still applies when parsing but is not shown here.
      if (o.default_value && !o.default_value->empty()) {
        if (!text.empty()) text += ' ';
        text += "(default: " + *o.default_value + ")";
      }
      if (text.empty()) {
        out += part + "\n";
        continue;
      }
      // The widest part takes longest + 9 columns, so at least one blank follows it. If "help" is
      // the longest name, column is 14, "  -h, --help" takes 12 and pad is 2.
      const size_t pad = Columns(part) < column ? column - Columns(part) : 1;
      const std::vector<std::string> lines = Wrap(text, limit);
      out += part + std::string(pad, ' ') + lines.front() + "\n";
      // Part and pad together give the indent, so continuation lines start under the first line's
      // text.
      for (size_t k = 1; k < lines.size(); ++k) out += std::string(Columns(part) + pad, ' ') + lines[k] + "\n";
    }
  }
  return out;
}

std::string DisplayName(const Option& o) {
  std::string shortform = o.short_name != 0 ? std::string("-") + o.short_name : "";
  std::string longform = o.long_name.empty() ? "" : "--" + o.long_name;
  if (!shortform.empty() && !longform.empty()) return shortform + ", " + longform;
  return shortform.empty() ? longform : shortform;
}

std::string ProgramName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  const size_t slash = path.rfind('/');
  // Trailing slashes are gone by now, so "/usr/bin/tool/" gives "tool".
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

int TerminalWidth() {
  winsize ws{};
  // Asking standard input keeps the real width when only the output is piped.
  if (::ioctl(STDIN_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

void Report(const Outcome& outcome, int out_fd, int err_fd) {
  switch (outcome.kind) {
    case Outcome::Kind::kHelp:
      // Help text already ends in a newline, so this one makes the empty line; error texts carry
      // none.
      base::WriteAll(out_fd, outcome.text + "\n");
      break;
    case Outcome::Kind::kError:
      base::WriteAll(err_fd, outcome.text + "\n");
      break;
    case Outcome::Kind::kOk:
      break;
  }
}

}  // namespace flags
