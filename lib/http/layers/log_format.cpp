/*
 * Turns a finished request into the text of its log line, from durations, quoted strings, padded
 * columns, time stamps and terminal colours. The Append functions do the work on a string the
 * caller owns, which lets FormatAccessLine build the line in one buffer; DurationText, QuoteString
 * and the Pad functions wrap them for callers that want a new string. The time stamp of the last
 * second asked for is kept per thread, so it needs no lock.
 */
#include "lib/http/layers/log_format.h"

#include <charconv>
#include <cstdint>
#include <cstdio>

#include "lib/base/local_time.h"
#include "lib/base/strings.h"
#include "lib/base/utf8.h"

namespace http {

namespace {

// Unit sizes in nanoseconds, unsigned like the magnitude they divide.
constexpr uint64_t kMicro = 1000;
constexpr uint64_t kMilli = 1000 * kMicro;
constexpr uint64_t kSecond = 1000 * kMilli;

// Writes numbers and units into a buffer big enough for any duration.
struct DurationWriter {
  // The longest text, for the most negative value, is -2562047h47m16.854775808s, 25 bytes, so
  // Fraction and Text write without a bounds check.
  char buf[64];
  char* p = buf;

  void Number(uint64_t n) { p = std::to_chars(p, buf + sizeof buf, n).ptr; }
  // "." and the `digits`-digit fraction without its trailing zeros; nothing
  // when the fraction is zero.
  void Fraction(uint64_t frac, int digits) {
    if (frac == 0) return;
    char tmp[9];
    // Filling from the right keeps leading zeros: 50 with three digits becomes "050" and is
    // written as ".05". The zero check above guarantees a digit that stops the trimming. `digits`
    // may be 9 at most, the size of `tmp`.
    for (int i = digits - 1; i >= 0; --i) {
      tmp[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    while (tmp[digits - 1] == '0') --digits;
    *p++ = '.';
    for (int i = 0; i < digits; ++i) *p++ = tmp[i];
  }
  void Text(std::string_view t) {
    for (const char c : t) *p++ = c;
  }
};

// Every access log line asks for the time of now: a second's text is made
// once per thread.
const std::string& CachedAccessTimeStamp(std::time_t when) {
  thread_local std::time_t cached = 0;
  thread_local std::string text;
  // The empty test covers a thread's first call, when a `when` of 0 would match the initial
  // `cached`. The returned reference is to the thread's own text, which a call for another second
  // overwrites.
  if (when != cached || text.empty()) {
    text = base::LocalTimeStamp(when, " - ");
    cached = when;
  }
  return text;
}

// Skips UTF-8 continuation bytes (10xxxxxx), so that "1.5µs", 6 bytes long, counts as 5 and the
// latency column stays aligned.
std::size_t CharCount(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  std::string out;
  AppendDuration(out, d);
  return out;
}

void AppendDuration(std::string& out, std::chrono::nanoseconds d) {
  const int64_t v = d.count();
  if (v == 0) {
    out.append("0s");
    return;
  }
  // The magnitude, computed so that the most negative value does not overflow.
  const uint64_t u = v < 0 ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  DurationWriter w;
  if (v < 0) w.Text("-");
  if (u < kMicro) {
    w.Number(u);
    w.Text("ns");
  } else if (u < kMilli) {
    // 1500 ns gives 1 and a remainder of 500, written as 1.5µs.
    w.Number(u / kMicro);
    w.Fraction(u % kMicro, 3);
    w.Text("\u00b5s");
  } else if (u < kSecond) {
    w.Number(u / kMilli);
    w.Fraction(u % kMilli, 6);
    w.Text("ms");
  } else {
    const uint64_t secs = u / kSecond;
    const uint64_t mins = secs / 60;
    if (mins >= 60) {
      w.Number(mins / 60);
      w.Text("h");
    }
    // This tests the total minutes, not the part left after the hours, so exactly one hour reads
    // 1h0m0s while 59 seconds has no minute part.
    if (mins > 0) {
      w.Number(mins % 60);
      w.Text("m");
    }
    w.Number(secs % 60);
    w.Fraction(u % kSecond, 9);
    w.Text("s");
  }
  out.append(w.buf, w.p);
}

std::chrono::nanoseconds LogLatency(std::chrono::nanoseconds d) {
  // Above a minute the fraction is cut off, since 1m1.123456789s has 14 characters and the latency
  // column 13: 61.9 s becomes 61 s and prints as 1m1s. Exactly one minute or less is returned
  // unchanged.
  if (d > std::chrono::minutes(1)) return std::chrono::duration_cast<std::chrono::seconds>(d);
  return d;
}

std::string QuoteString(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    // Printable ASCII other than the quote and the backslash, the whole of
    // most paths, goes as it is, in one piece.
    std::size_t end = i;
    while (end < s.size()) {
      const auto c = static_cast<unsigned char>(s[end]);
      if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
      ++end;
    }
    if (end > i) {
      out.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    char32_t r = 0;
    const std::size_t len = base::DecodeRune(s.substr(i), r);
    // A byte that does not decode is escaped alone and decoding resumes at the next one, so valid
    // text after it is kept.
    if (len == 0) {
      out.append("\\x");
      base::AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    const std::string_view raw = s.substr(i, len);
    i += len;
    // This comes before the printable test, which could otherwise pass a quote through bare and
    // end the quoted text early.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.append(raw);
      continue;
    }
    if (IsPrintableRune(r)) {
      out.append(raw);
      continue;
    }
    // Each `continue` goes on with the enclosing for loop; only characters without a short escape
    // reach the numeric forms below.
    switch (r) {
      case '\a': out.append("\\a"); continue;
      case '\b': out.append("\\b"); continue;
      case '\f': out.append("\\f"); continue;
      case '\n': out.append("\\n"); continue;
      case '\r': out.append("\\r"); continue;
      case '\t': out.append("\\t"); continue;
      case '\v': out.append("\\v"); continue;
      default: break;
    }
    // Decoded characters from U+0080 up do not use \x, so a \x escape of 0x80 or more marks a byte
    // that did not decode.
    if (r < ' ' || r == 0x7F) {
      out.append("\\x");
      base::AppendHex(out, static_cast<uint32_t>(r), 2);
    } else if (r < 0x10000) {
      out.append("\\u");
      base::AppendHex(out, static_cast<uint32_t>(r), 4);
    } else {
      out.append("\\U");
      base::AppendHex(out, static_cast<uint32_t>(r), 8);
    }
  }
  out.push_back('"');
}

std::string PadLeft(std::string_view s, std::size_t width) {
  std::string out;
  AppendPadLeft(out, s, width);
  return out;
}

std::string PadRight(std::string_view s, std::size_t width) {
  std::string out;
  AppendPadRight(out, s, width);
  return out;
}

void AppendPadLeft(std::string& out, std::string_view s, std::size_t width) {
  const std::size_t n = CharCount(s);
  // Text at or over the width is not cut. The test also keeps the unsigned subtraction from
  // wrapping around.
  if (n < width) out.append(width - n, ' ');
  out.append(s);
}

void AppendPadRight(std::string& out, std::string_view s, std::size_t width) {
  const std::size_t n = CharCount(s);
  out.append(s);
  if (n < width) out.append(width - n, ' ');
}

std::string AccessTimeStamp(std::time_t when) { return CachedAccessTimeStamp(when); }

std::string EntryTimePrefix(std::time_t when) { return base::LocalTimeStamp(when) + " "; }

std::string_view StatusColour(int status) {
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if (status >= 300 && status < 400) return "\x1b[90;47m";
  if (status >= 400 && status < 500) return "\x1b[90;43m";
  // Besides 5xx, this takes statuses below 200, 0 included, and those from 600 up.
  return "\x1b[97;41m";
}

std::string_view MethodColour(std::string_view method) {
  if (method == "GET") return "\x1b[97;44m";
  if (method == "POST") return "\x1b[97;46m";
  if (method == "PUT") return "\x1b[90;43m";
  if (method == "DELETE") return "\x1b[97;41m";
  if (method == "PATCH") return "\x1b[97;42m";
  if (method == "HEAD") return "\x1b[97;45m";
  if (method == "OPTIONS") return "\x1b[90;47m";
  // Names are compared exactly, so "get" ends here as an unlisted method does.
  return kColourReset;
}

std::string FormatAccessLine(const AccessLogEntry& e, bool colour) {
  const std::string_view status_colour = colour ? StatusColour(e.status) : "";
  const std::string_view method_colour = colour ? MethodColour(e.method) : "";
  const std::string_view reset = colour ? kColourReset : "";
  // One buffer, sized for the usual line; the pieces go straight into it.
  std::string line;
  line.reserve(96 + e.path.size() + e.client_ip.size());
  line.append("[RN] ");
  line.append(CachedAccessTimeStamp(e.when));
  // Colour sequences go beside the padded fields, not inside them, because CharCount would count
  // their bytes as columns.
  line.append(" |").append(status_colour).append(" ");
  char number[24];
  const auto status_end = std::to_chars(number, number + sizeof number, e.status).ptr;
  AppendPadLeft(line, std::string_view(number, static_cast<std::size_t>(status_end - number)), 3);
  line.append(" ").append(reset).append("| ");
  std::string latency;  // short enough to need no allocation
  AppendDuration(latency, e.latency);
  AppendPadLeft(line, latency, 13);
  line.append(" | ");
  AppendPadLeft(line, e.client_ip, 15);
  line.append(" |").append(method_colour).append(" ");
  AppendPadRight(line, e.method, 7);
  line.append(" ").append(reset).append(" ");
  // The path is the client's text: quoting turns a newline in it into \n, so it cannot split the
  // entry.
  AppendQuoted(line, e.path);
  line.push_back('\n');
  // Each error gets its own line under the request's, numbered from 01. `number` can be reused
  // because the status digits are already copied into `line`.
  for (std::size_t i = 0; i < e.errors.size(); ++i) {
    std::snprintf(number, sizeof number, "%02zu", i + 1);
    line.append("Error #").append(number).append(": ").append(e.errors[i]).push_back('\n');
  }
  return line;
}

}  // namespace http
