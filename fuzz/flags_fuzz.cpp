// Fuzzes the option parser with argument vectors: the input is split at NUL
// bytes into words, the first being argument zero. Beyond "no crash, no
// sanitizer report" it checks what must hold for every input:
// - an error has a message, a help request answers the help text of the
//   program named by argument zero at the fixed width;
// - a completed reading gives the default to an option that never appeared;
// - every double-quoted word that unquotes, quoted again by the plainest
//   rules, unquotes to the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/strings.h"
#include "lib/flags/flags.h"
#include "node/options.h"

namespace {

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "flags_fuzz: %s\n", what);
    std::abort();
  }
}

// Printable ASCII as it is, everything else as \xNN.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      base::AppendHex(out, c, 2);
    }
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t nul; (nul = input.find('\0', start)) != std::string_view::npos; start = nul + 1) {
    args.emplace_back(input.substr(start, nul - start));
  }
  args.emplace_back(input.substr(start));

  // The node's own table, plus a short flag for clusters and an option whose
  // long name is one letter too.
  node::Options options;
  std::string other;
  bool verbose = false;
  std::vector<flags::Group> groups = node::OptionTable(options);
  groups.front().options.push_back({.short_name = 'v', .description = "More", .flag = &verbose});
  groups.front().options.push_back({.short_name = 'o', .long_name = "o", .value = &other});
  flags::Parser parser(std::move(groups));
  parser.SetWidth(80);
  const std::string& web = options.WebHTTPAddr;
  const flags::Outcome out = parser.Parse(args);

  switch (out.kind) {
    case flags::Outcome::Kind::kError:
      Require(!out.text.empty(), "error without a message");
      break;
    case flags::Outcome::Kind::kHelp:
      Require(out.text == parser.Help(flags::ProgramName(args[0]), 80), "help text differs from Help()");
      break;
    case flags::Outcome::Kind::kOk: {
      bool mentioned = false;
      for (size_t i = 1; i < args.size(); ++i) mentioned |= args[i].find("web-http") != std::string::npos;
      if (!mentioned) Require(web == node::DefaultWebHTTPAddr, "default not given to an absent option");
      break;
    }
  }

  for (const std::string& word : args) {
    if (word.empty() || word[0] != '"') continue;
    const auto once = flags::Unquote(word);
    if (!once) continue;
    const auto twice = flags::Unquote(Quote(*once));
    Require(twice.Ok() && *twice == *once, "quoting round trip changed the value");
  }
  return 0;
}
