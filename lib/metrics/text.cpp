/*
 * Builds exposition text by appending to one string: Family opens a family, and Sample calls for
 * it follow. Label values and help text are escaped on the way in, while names and types go in as
 * given, so callers check names beforehand with the Valid functions.
 */
#include "lib/metrics/text.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace metrics {

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Beyond 2^53 not every whole number is a double: digits would claim a
  // precision the value does not have.
  constexpr double kExact = 9007199254740992.0;
  // NaN and infinities are gone by now, and the size limit keeps the cast in range. 3.0 becomes
  // "3", 0.25 goes on to to_chars, and -0.0 becomes "0".
  if (v == std::trunc(v) && std::fabs(v) <= kExact) return std::to_string(static_cast<int64_t>(v));
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "NaN";  // cannot happen: 32 bytes hold any double
  return std::string(buf, end);
}

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      // A raw line feed would end the sample line early.
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

std::string EscapeHelp(std::string_view help) {
  std::string out;
  out.reserve(help.size());
  for (char c : help) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// Plain ASCII ranges, independent of the locale; the underscore counts as a letter.
bool Letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool ValidMetricName(std::string_view name) {
  if (name.empty() || !(Letter(name[0]) || name[0] == ':')) return false;
  for (char c : name) {
    if (!(Letter(c) || Digit(c) || c == ':')) return false;
  }
  return true;
}

bool ValidLabelName(std::string_view name) {
  if (name.empty() || !Letter(name[0]) || name.substr(0, 2) == "__") return false;
  for (char c : name) {
    if (!(Letter(c) || Digit(c))) return false;
  }
  return true;
}

void TextWriter::Family(std::string_view name, std::string_view help, std::string_view type) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  out_ += EscapeHelp(help);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

// Without labels the braces are left out: `x 2`. Label a="1" with an extra le="0.5" gives
// `x{a="1",le="0.5"} 2`.
void TextWriter::Sample(std::string_view name, const std::vector<Label>& labels, double value, Label extra) {
  out_ += name;
  if (!labels.empty() || !extra.first.empty()) {
    out_ += '{';
    bool first = true;
    auto put = [&](const Label& l) {
      if (!first) out_ += ',';
      first = false;
      out_ += l.first;
      out_ += "=\"";
      out_ += EscapeLabelValue(l.second);
      out_ += '"';
    };
    for (const Label& l : labels) put(l);
    if (!extra.first.empty()) put(extra);
    out_ += '}';
  }
  out_ += ' ';
  out_ += FormatValue(value);
  out_ += '\n';
}

}  // namespace metrics
