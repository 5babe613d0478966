// The log facility: every message is one line on standard error,
// "YYYY/MM/DD HH:MM:SS message\n" in local time, written whole in one write
// under the facility's lock so that lines from concurrent tasks never mix.
#pragma once

#include <ctime>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace logging {

// The line as written: the time prefix, the message, and a newline unless the
// message already ends with one.
std::string FormatLine(std::string_view message);
// The same for a given moment, in the local time zone (TZ); for tests.
std::string FormatLine(std::string_view message, std::time_t when);

// Text from outside made safe for one log line: line feed, carriage return
// and tab become \n, \r and \t; the other C0 controls and DEL become \xNN;
// the C1 controls (U+0080 to U+009F) become \u00NN; a byte that is not part
// of valid UTF-8 becomes \xNN. Everything else, backslashes and every other
// character included, stays as it is, so ordinary text is logged unchanged.
std::string Escape(std::string_view text);
// The same, appended to `out`.
void AppendEscaped(std::string& out, std::string_view text);

// Plain form: writes the message as one line.
void Print(std::string_view message);

// Writes `prefix` and then `text` escaped as by Escape, as one line. The line
// is built once, in place: a text of megabytes costs one copy of itself, not
// three.
void PrintEscaped(std::string_view prefix, std::string_view text);

// Plain form with one operand that is no text, in its default text form.
template <typename A>
  requires(!std::is_convertible_v<const A&, std::string_view>)
void Print(const A& a) {
  std::ostringstream out;
  out << a;
  Print(out.str());
}

// Plain form with several operands in their default text form, joined by blanks.
template <typename A, typename B, typename... Rest>
void Print(const A& a, const B& b, const Rest&... rest) {
  std::ostringstream out;
  out << a << ' ' << b;
  ((out << ' ' << rest), ...);
  Print(out.str());
}

// Formatted form (printf placeholders).
void Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Fatal form: writes the line, then ends the process at once with status 1;
// no destructor runs.
[[noreturn]] void Fatal(std::string_view message);
[[noreturn]] void Fatalf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Runs body; an exception that escapes it ends the process through the fatal
// form with "Panic: " and the exception's message. For the top of a thread.
void RunOrPanic(const std::function<void()>& body);

// Where lines go (standard error by default); for tests.
void SetOutputFd(int fd);

}  // namespace logging
