/*
 * Finds where JSON values end and decodes string literals by position, with the text itself as the
 * only input. Decode is the one loop that resolves escapes and bad bytes. It feeds a sink, so the
 * size from DecodedSize and the text from ReadString come from the same path, and a caller can
 * charge a string to its budget before storing it. The string and container loops test no end of
 * text: they stop only at the closing quote or bracket, so they must not run before CheckSyntax
 * has passed.
 */
#include "lib/json/scan.h"

#include "lib/base/strings.h"
#include "lib/json/utf8.h"

namespace json::internal {
namespace {

// The four hex digits after "\u" at `at`, or -1 when no escape stands there.
int EscapeAt(std::string_view s, size_t at) {
  // The length test comes first because Decode also probes the bytes after a high surrogate, where
  // fewer than six may be left.
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  int r = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const int digit = base::HexDigitValue(s[i]);
    if (digit < 0) return -1;
    r = r * 16 + digit;
  }
  return r;
}

size_t RuneSize(char32_t r) {
  // The replacement must be counted here too, or DecodedSize would disagree with what ReadString
  // appends.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacement;
  if (r < 0x80) return 1;
  if (r < 0x800) return 2;
  if (r < 0x10000) return 3;
  return 4;
}

// Where the decoded bytes go: counted only, or appended up to a cap.
struct Counter {
  size_t size = 0;
  void Bytes(std::string_view b) { size += b.size(); }
  void Rune(char32_t r) { size += RuneSize(r); }
};

struct Filler {
  std::string& out;
  size_t cap;
  bool cut = false;
  void Bytes(std::string_view b) {
    // Once one piece is refused, later ones are dropped even if they would fit, so `out` holds a
    // prefix without gaps. A piece is never split: a run of 10 ASCII bytes with room for 4 adds
    // nothing.
    if (cut || out.size() + b.size() > cap) {
      cut = true;
      return;
    }
    out.append(b);
  }
  void Rune(char32_t r) {
    if (cut || out.size() + RuneSize(r) > cap) {
      cut = true;
      return;
    }
    AppendRune(out, r);
  }
};

template <typename Sink>
size_t Decode(std::string_view s, size_t pos, Sink& sink) {
  ++pos;  // opening quote
  for (;;) {
    // A run of plain ASCII goes over in one piece.
    size_t run = pos;
    while (s[run] != '"' && s[run] != '\\' && static_cast<unsigned char>(s[run]) < 0x80) ++run;
    if (run > pos) sink.Bytes(s.substr(pos, run - pos));
    pos = run;
    const char c = s[pos];
    if (c == '"') return pos + 1;
    if (c != '\\') {
      const auto rune = DecodeRune(s.substr(pos));
      // Width tells the two cases apart: a U+FFFD really written in the text is wider than one
      // byte and is copied as it stands.
      if (rune.value == kReplacement && rune.width == 1) {
        sink.Rune(kReplacement);
      } else {
        sink.Bytes(s.substr(pos, rune.width));
      }
      pos += rune.width;
      continue;
    }
    const char e = s[pos + 1];
    pos += 2;
    switch (e) {
      case 'b': sink.Bytes("\b"); continue;
      case 'f': sink.Bytes("\f"); continue;
      case 'n': sink.Bytes("\n"); continue;
      case 'r': sink.Bytes("\r"); continue;
      case 't': sink.Bytes("\t"); continue;
      case 'u': break;
      default: sink.Bytes(std::string_view(&s[pos - 1], 1)); continue;  // '"', '\\', '/'
    }
    char32_t r = static_cast<char32_t>(EscapeAt(s, pos - 2));
    pos += 4;
    if (r >= 0xD800 && r <= 0xDFFF) {
      // A high surrogate joins with an escaped low one right after it;
      // anything else leaves a replacement character and the next escape
      // is read on its own.
      const int next = EscapeAt(s, pos);
      if (r < 0xDC00 && next >= 0xDC00 && next <= 0xDFFF) {
        r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(next) - 0xDC00);
        pos += 6;
      } else {
        r = kReplacement;
      }
    }
    sink.Rune(r);
  }
}

size_t StringEnd(std::string_view s, size_t pos) {
  ++pos;
  for (;;) {
    const char c = s[pos];
    if (c == '"') return pos + 1;
    pos += c == '\\' ? 2 : 1;  // the escaped byte is never a quote that ends the string
  }
}

bool InNumber(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

}  // namespace

size_t SkipSpace(std::string_view s, size_t pos) {
  while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\r' || s[pos] == '\n')) ++pos;
  return pos;
}

size_t SkipValue(std::string_view s, size_t pos) {
  switch (s[pos]) {
    case '"': return StringEnd(s, pos);
    case 't': case 'n': return pos + 4;
    case 'f': return pos + 5;
    case '{': case '[': {
      size_t depth = 0;
      for (;;) {
        const char c = s[pos];
        // Strings are passed whole so that brackets inside them do not count: in ["]"] the depth
        // goes 1, then 0 at the last byte.
        if (c == '"') {
          pos = StringEnd(s, pos);
          continue;
        }
        if (c == '{' || c == '[') {
          ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
          return pos + 1;
        }
        ++pos;
      }
    }
    // A number has no closing mark and may be the last thing in the text, hence the bounds test
    // here.
    default:
      while (pos < s.size() && InNumber(s[pos])) ++pos;
      return pos;
  }
}

base::Error BudgetError(size_t budget) {
  return base::Error("json: value needs more memory than the reader's budget of " + std::to_string(budget) +
                     " bytes");
}

size_t DecodedSize(std::string_view s, size_t pos) {
  Counter c;
  Decode(s, pos, c);
  return c.size;
}

size_t ReadString(std::string_view s, size_t pos, std::string& out, size_t cap, bool* cut) {
  Filler f{out, cap};
  const size_t end = Decode(s, pos, f);
  if (cut != nullptr) *cut = f.cut;
  return end;
}

}  // namespace json::internal
