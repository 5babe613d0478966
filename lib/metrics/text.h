// The Prometheus text exposition format, version 0.0.4: "# HELP" and
// "# TYPE" lines, then one line per sample, `name{label="value",...} value`.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace metrics {

// What a scrape's answer carries as its Content-Type.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

using Label = std::pair<std::string_view, std::string_view>;

// A sample value as Prometheus writes it: whole numbers up to 2^53 in plain
// digits ("1765860000", never "1.76586e+09"), others in the shortest form
// that reads back to the same double ("0.25", "1e-06", "1.8e+19"), and
// "NaN", "+Inf", "-Inf".
std::string FormatValue(double v);

// A label value between its quotes: backslash, double quote and line feed
// escaped as \\, \" and \n; everything else (UTF-8 included) as it is.
std::string EscapeLabelValue(std::string_view value);
// HELP text: backslash and line feed escaped.
std::string EscapeHelp(std::string_view help);

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool ValidMetricName(std::string_view name);
// [a-zA-Z_][a-zA-Z0-9_]*, and not starting with "__" (reserved).
bool ValidLabelName(std::string_view name);

// Appends families to one text.
class TextWriter {
 public:
  // The two comment lines that open a family; `type` is "counter", "gauge",
  // "histogram" or "untyped".
  void Family(std::string_view name, std::string_view help, std::string_view type);
  // One sample line. `extra` is one more label after `labels` (a histogram's
  // "le"); empty name for none.
  void Sample(std::string_view name, const std::vector<Label>& labels, double value, Label extra = {});
  void Sample(std::string_view name, std::initializer_list<Label> labels, double value) {
    Sample(name, std::vector<Label>(labels), value);
  }

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace metrics
