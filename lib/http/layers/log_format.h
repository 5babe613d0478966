// The text pieces of the access log line and the recovery entries: duration
// text, quoted paths, padding by characters, time stamps, colours.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// A duration as "0s", "850ns", "12.5µs", "1.234567ms", "45.5s", "1m30s" or
// "2h0m5s": full precision, trailing zeros of the fraction dropped.
std::string DurationText(std::chrono::nanoseconds d);
void AppendDuration(std::string& out, std::chrono::nanoseconds d);

// The access log's latency: above one minute (strictly) it is cut down to
// whole seconds, so long requests do not show nanoseconds.
std::chrono::nanoseconds LogLatency(std::chrono::nanoseconds d);

// Whether a character is printed as it is inside a quoted string: letters,
// marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrintableRune(char32_t r);

// `s` between double quotes with \" \\ \a \b \f \n \r \t \v, \xNN for other
// control bytes, DEL and bytes that are not valid UTF-8, and \uNNNN or
// \UNNNNNNNN for characters that are not printable.
std::string QuoteString(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

// Pads with blanks to `width` characters (not bytes); longer text stays whole.
std::string PadLeft(std::string_view s, std::size_t width);
std::string PadRight(std::string_view s, std::size_t width);
void AppendPadLeft(std::string& out, std::string_view s, std::size_t width);
void AppendPadRight(std::string& out, std::string_view s, std::size_t width);

// "YYYY/MM/DD - HH:MM:SS" in local time (the access log's time stamp),
// made once a second per thread.
std::string AccessTimeStamp(std::time_t when);
// "YYYY/MM/DD HH:MM:SS " in local time (the recovery entries' prefix).
std::string EntryTimePrefix(std::time_t when);

// The colour escapes of the access log; empty when colours are off.
std::string_view StatusColour(int status);
std::string_view MethodColour(std::string_view method);
inline constexpr std::string_view kColourReset = "\x1b[0m";

// Everything one access log line shows.
struct AccessLogEntry {
  std::time_t when = 0;
  int status = 0;
  std::chrono::nanoseconds latency{0};
  std::string client_ip;
  std::string method;
  std::string path;  // with "?" and the raw query when there is one
  std::vector<std::string> errors;
};

// The whole line, fixed tag first, ending with the error lines (if any).
std::string FormatAccessLine(const AccessLogEntry& entry, bool colour);

}  // namespace http
