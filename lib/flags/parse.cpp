/*
 * Reads command-line words into the variables the options point at. Parse walks the words once and
 * hands each option word to ParseLong or ParseShort, which look the option up, store through its
 * target and record it in the Pass. They share the index i with Parse, so a value taken from the
 * next word is not read again as a word of its own. A returned Outcome ends the parse at once,
 * while nullopt means go on. Defaults come last, so an early stop leaves them unfilled, and
 * targets already written keep their new values.
 */
#include <algorithm>
#include <optional>

#include "lib/base/utf8.h"
#include "lib/flags/flags.h"

namespace flags {
namespace {

// "-x..." with x not "-", or "--x..." with x not "-".
bool IsOption(std::string_view word) {
  // A word such as "-5" counts as an option too, so StoreNext refuses it as a value; it has to be
  // joined on, as in "--name=-5".
  if (word.size() >= 2 && word[0] == '-' && word[1] != '-') return true;
  return word.size() >= 3 && word[0] == '-' && word[1] == '-' && word[2] != '-';
}

bool TakesValue(const Option& o) { return o.value != nullptr; }

Outcome Fail(std::string message) { return Outcome{Outcome::Kind::kError, std::move(message)}; }

// The short option letter at s[j] as written, for messages: the whole
// character, or U+FFFD for a byte that starts no valid one.
std::string_view LetterAt(std::string_view s, size_t j, std::string& scratch) {
  char32_t letter = 0;
  const size_t len = base::DecodeRune(s.substr(j), letter);
  if (len > 0) return s.substr(j, len);
  scratch.clear();
  base::AppendRune(scratch, base::kReplacementRune);
  // The result now points into `scratch`, which must outlive it.
  return scratch;
}

}  // namespace

Parser::Parser(std::vector<Group> groups) : groups_(std::move(groups)) {
  Option help;
  help.short_name = 'h';
  help.long_name = "help";
  help.description = "Show this help message";
  help.help = true;
  // Added last, so a caller's own "h" or "help" is found first and hides this one.
  groups_.push_back(Group{"Help Options", {help}});
}

const Option* Parser::FindLong(std::string_view name) const {
  // The first match in group order wins. The pointer leads into groups_ and Parse later compares
  // it by address, so groups_ must not change during a parse.
  for (const auto& g : groups_)
    for (const auto& o : g.options)
      if (!o.long_name.empty() && o.long_name == name) return &o;
  return nullptr;
}

const Option* Parser::FindShort(char name) const {
  for (const auto& g : groups_)
    for (const auto& o : g.options)
      if (o.short_name != 0 && o.short_name == name) return &o;
  return nullptr;
}

// One parse's words and the options it has given a value.
struct Parser::Pass {
  const std::vector<std::string>& args;
  std::vector<const Option*> seen;

  base::Error Store(const Option& o, std::string_view raw) {
    std::string text(raw);
    if (!raw.empty() && raw.front() == '"') {
      // Unquoting comes before the write, so a bad literal leaves the target untouched.
      auto unquoted = Unquote(raw);
      if (!unquoted) {
        return base::Error("invalid argument for flag `" + DisplayName(o) + "' (expected string): " +
                           unquoted.Err().Text());
      }
      text = std::move(unquoted.Value());
    }
    *o.value = std::move(text);
    // A repeated option is recorded again and its last value stays.
    seen.push_back(&o);
    return {};
  }

  // The value from the word after args[i]; advances i past it.
  base::Error StoreNext(const Option& o, size_t& i) {
    if (i + 1 >= args.size()) return base::Error("expected argument for flag `" + DisplayName(o) + "'");
    const std::string& next = args[i + 1];
    // IsOption says no to "--", so it needs its own test. A lone "-" passes both and is taken as a
    // value.
    if (next == "--") {
      return base::Error("expected argument for flag `" + DisplayName(o) + "', but got double dash `--'");
    }
    if (IsOption(next)) {
      return base::Error("expected argument for flag `" + DisplayName(o) + "', but got option `" + next + "'");
    }
    ++i;
    return Store(o, next);
  }

  void SetBool(const Option& o) {
    if (o.flag != nullptr) *o.flag = true;
    seen.push_back(&o);
  }
};

Outcome Parser::HelpOutcome(const Pass& pass) const {
  const std::string program = ProgramName(pass.args.empty() ? std::string_view() : std::string_view(pass.args[0]));
  return Outcome{Outcome::Kind::kHelp, Help(program, width_ ? *width_ : TerminalWidth())};
}

std::optional<Outcome> Parser::ParseLong(Pass& pass, std::string_view word, size_t& i) const {
  const std::string_view body = word.substr(2);
  const size_t eq = body.find('=');
  // Without "=" eq is npos and the whole body is the name. Only the first "=" splits: "--name=a=b"
  // stores "a=b", and "--name=" stores an empty text without touching the next word.
  const std::string_view name = body.substr(0, eq);
  const Option* o = FindLong(name);
  if (o == nullptr) return Fail("unknown flag `" + std::string(name) + "'");
  if (!TakesValue(*o)) {
    if (eq != std::string_view::npos) return Fail("bool flag `" + DisplayName(*o) + "' cannot have an argument");
    if (o->help) return HelpOutcome(pass);
    pass.SetBool(*o);
    return std::nullopt;
  }
  const base::Error err = eq != std::string_view::npos ? pass.Store(*o, body.substr(eq + 1)) : pass.StoreNext(*o, i);
  if (err) return Fail(err.Text());
  return std::nullopt;
}

// A cluster of short options: each letter is an option until one takes a
// value, which is the rest of the word or else the next word.
std::optional<Outcome> Parser::ParseShort(Pass& pass, std::string_view word, size_t& i) const {
  const std::string_view letters = word.substr(1);
  for (size_t j = 0; j < letters.size(); ++j) {
    const Option* o = FindShort(letters[j]);
    if (o == nullptr) {
      std::string scratch;
      return Fail("unknown flag `" + std::string(LetterAt(letters, j, scratch)) + "'");
    }
    const bool eq_follows = j + 1 < letters.size() && letters[j + 1] == '=';
    if (!TakesValue(*o)) {
      if (eq_follows) return Fail("bool flag `" + DisplayName(*o) + "' cannot have an argument");
      if (o->help) return HelpOutcome(pass);
      pass.SetBool(*o);
      continue;
    }
    // For a value option p, "-p=80", "-p80" and "-p 80" all store "80". In "-p=" the substring
    // starts at the very end and is empty, which is still a value.
    const base::Error err = j + 1 < letters.size() ? pass.Store(*o, letters.substr(eq_follows ? j + 2 : j + 1))
                                                   : pass.StoreNext(*o, i);
    if (err) return Fail(err.Text());
    break;
  }
  return std::nullopt;
}

Outcome Parser::Parse(const std::vector<std::string>& args) {
  Pass pass{args, {}};
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string_view word = args[i];
    if (word == "--") break;
    if (!IsOption(word)) continue;
    // IsOption has made sure of at least two characters, so word[1] exists.
    auto stop = word[1] == '-' ? ParseLong(pass, word, i) : ParseShort(pass, word, i);
    if (stop) return std::move(*stop);
  }

  for (const auto& g : groups_) {
    for (const auto& o : g.options) {
      if (!TakesValue(o) || !o.default_value) continue;
      // Being seen is what counts, not the text: an option given an empty value keeps it.
      if (std::find(pass.seen.begin(), pass.seen.end(), &o) == pass.seen.end()) *o.value = *o.default_value;
    }
  }
  return Outcome{};
}

}  // namespace flags
