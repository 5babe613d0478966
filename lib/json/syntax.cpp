// A byte-at-a-time state machine, so that the error names the first byte at
// which the text stops being JSON and says what was expected there, in the
// same words for every caller.
#include "lib/json/syntax.h"

#include <vector>

#include "lib/base/strings.h"
#include "lib/json/utf8.h"

namespace json::internal {
namespace {

// Latin-1 code points that have no visible form and are therefore escaped.
bool Printable(unsigned char c) {
  // The byte is judged as a code point of its own, so 0xA0 (no-break space) and 0xAD (soft hyphen)
  // count as invisible.
  if (c < 0x20 || c == 0x7F) return false;
  if (c >= 0x80 && c <= 0xA0) return false;
  return c != 0xAD;
}

// Each state stands for what has just been read. Zero is apart from One because no digit may
// follow a leading zero: in "01" the 1 is taken as a byte after a finished value and fails there.
enum class State {
  BeginValue, BeginValueOrEmpty, BeginStringOrEmpty, BeginString, EndValue, EndTop,
  InString, InStringEsc, InStringEscU,
  Neg, One, Zero, Dot, Dot0, E, ESign, E0,
  T, Tr, Tru, F, Fa, Fal, Fals, N, Nu, Nul,
};

// What the innermost container is waiting to finish. An open object has one stack entry that flips
// between ObjectKey and ObjectValue at each colon and comma.
enum class Container { ObjectKey, ObjectValue, ArrayValue };

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) { return base::HexDigitValue(static_cast<char>(c)) >= 0; }

// Holds the state for one text. Feed bytes until Step returns false, then stop: a failure leaves
// the state as it was, and a further byte could overwrite the message. Finish is called once,
// after the last byte.
class Scanner {
 public:
  // Feeds one byte; false once the text is known to be invalid.
  bool Step(unsigned char c) { return Dispatch(c); }

  // At the end of the text a value may still be open (a number has no end
  // mark), so a blank is fed to close it; what that blank reveals counts.
  bool Finish() {
    // With "12" the blank ends the number and completes the top-level value. With "[1" it ends
    // only the number, the array stays open and the general end-of-input message is used. With "-"
    // the blank itself is the error.
    if (!err_.empty()) return false;
    if (end_top_) return true;
    Dispatch(' ');
    if (end_top_) return true;
    if (err_.empty()) err_ = "unexpected end of JSON input";
    return false;
  }

  const std::string& Err() const { return err_; }

 private:
  bool Fail(unsigned char c, std::string_view context) {
    err_ = "invalid character " + QuoteChar(c) + " " + std::string(context);
    return false;
  }

  bool Push(unsigned char c, Container k, State next) {
    stack_.push_back(k);
    // The entry is pushed before the test, so exactly kMaxDepth open containers pass and the next
    // opening bracket fails.
    if (stack_.size() > kMaxDepth) return Fail(c, "exceeded max depth");
    state_ = next;
    return true;
  }

  // Needs a non-empty stack, which EndValue ensures before calling. Closing the outermost
  // container sets end_top_ at once, so "{}" needs no extra blank in Finish.
  void Pop() {
    stack_.pop_back();
    if (stack_.empty()) {
      state_ = State::EndTop;
      end_top_ = true;
    } else {
      state_ = State::EndValue;
    }
  }

  bool Literal(unsigned char c, char want, State next, std::string_view word) {
    if (c == static_cast<unsigned char>(want)) {
      state_ = next;
      return true;
    }
    return Fail(c, "in literal " + std::string(word) + " (expecting " +
                       QuoteChar(static_cast<unsigned char>(want)) + ")");
  }

  bool BeginValue(unsigned char c) {
    if (IsSpace(c)) return true;
    switch (c) {
      case '{': return Push(c, Container::ObjectKey, State::BeginStringOrEmpty);
      case '[': return Push(c, Container::ArrayValue, State::BeginValueOrEmpty);
      case '"': state_ = State::InString; return true;
      case '-': state_ = State::Neg; return true;
      case '0': state_ = State::Zero; return true;
      case 't': state_ = State::T; return true;
      case 'f': state_ = State::F; return true;
      case 'n': state_ = State::N; return true;
      default: break;
    }
    if (c >= '1' && c <= '9') {
      state_ = State::One;
      return true;
    }
    return Fail(c, "looking for beginning of value");
  }

  bool BeginString(unsigned char c) {
    if (IsSpace(c)) return true;
    if (c == '"') {
      state_ = State::InString;
      return true;
    }
    return Fail(c, "looking for beginning of object key string");
  }

  // Takes the first byte after a complete value. Number states call it directly with the byte that
  // ended the number, since that byte may also be a comma or bracket that has to be acted on. An
  // object key ends here as well, which is why a colon is among the cases.
  bool EndValue(unsigned char c) {
    if (stack_.empty()) {
      state_ = State::EndTop;
      end_top_ = true;
      return EndTop(c);
    }
    if (IsSpace(c)) {
      // The state must change even for a blank: coming from One, "[1 2]" would otherwise read on
      // as the number 12 instead of failing at the 2.
      state_ = State::EndValue;
      return true;
    }
    switch (stack_.back()) {
      case Container::ObjectKey:
        if (c == ':') {
          stack_.back() = Container::ObjectValue;
          state_ = State::BeginValue;
          return true;
        }
        return Fail(c, "after object key");
      case Container::ObjectValue:
        if (c == ',') {
          stack_.back() = Container::ObjectKey;
          // BeginString, unlike BeginStringOrEmpty, does not accept a closing brace, so {"a":1,}
          // is refused. The array case below uses BeginValue to refuse [1,] in the same way.
          state_ = State::BeginString;
          return true;
        }
        if (c == '}') {
          Pop();
          return true;
        }
        return Fail(c, "after object key:value pair");
      case Container::ArrayValue:
        if (c == ',') {
          state_ = State::BeginValue;
          return true;
        }
        if (c == ']') {
          Pop();
          return true;
        }
        return Fail(c, "after array element");
    }
    return false;
  }

  bool EndTop(unsigned char c) {
    if (IsSpace(c)) return true;
    return Fail(c, "after top-level value");
  }

  // A byte inside a string literal, its escapes included.
  bool StringByte(unsigned char c) {
    switch (state_) {
      case State::InString:
        if (c == '"') {
          state_ = State::EndValue;
          return true;
        }
        if (c == '\\') {
          state_ = State::InStringEsc;
          return true;
        }
        // Only control bytes below 0x20 are refused. Bytes from 0x80 up pass without a UTF-8
        // check, as the string decoder replaces bad ones later.
        if (c < 0x20) return Fail(c, "in string literal");
        return true;
      case State::InStringEsc:
        switch (c) {
          case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
            state_ = State::InString;
            return true;
          case 'u':
            state_ = State::InStringEscU;
            // The count is shared by all escapes in the text, so it has to restart with each one.
            hex_digits_ = 0;
            return true;
          default: return Fail(c, "in string escape code");
        }
      case State::InStringEscU:
        if (!IsHex(c)) return Fail(c, "in \\u hexadecimal character escape");
        if (++hex_digits_ == 4) state_ = State::InString;
        return true;
      default: return false;
    }
  }

  // A byte inside a number literal, or the first one after it.
  bool NumberByte(unsigned char c) {
    switch (state_) {
      case State::Neg:
        if (c == '0') {
          state_ = State::Zero;
          return true;
        }
        if (c >= '1' && c <= '9') {
          state_ = State::One;
          return true;
        }
        return Fail(c, "in numeric literal");
      case State::One:
        if (IsDigit(c)) return true;
        // A nonzero integer part differs from a lone 0 only in taking more digits; what may come
        // next is the same for both.
        [[fallthrough]];
      case State::Zero:
        if (c == '.') {
          state_ = State::Dot;
          return true;
        }
        if (c == 'e' || c == 'E') {
          state_ = State::E;
          return true;
        }
        return EndValue(c);
      // A digit is required here, so "1." fails, at the end of the text on the blank that Finish
      // feeds.
      case State::Dot:
        if (IsDigit(c)) {
          state_ = State::Dot0;
          return true;
        }
        return Fail(c, "after decimal point in numeric literal");
      case State::Dot0:
        if (IsDigit(c)) return true;
        if (c == 'e' || c == 'E') {
          state_ = State::E;
          return true;
        }
        return EndValue(c);
      case State::E:
        if (c == '+' || c == '-') {
          state_ = State::ESign;
          return true;
        }
        // Without a sign the byte must be a digit, just as after one. Since ESign accepts no
        // second sign, "1e+-2" fails at the minus.
        [[fallthrough]];
      case State::ESign:
        if (IsDigit(c)) {
          state_ = State::E0;
          return true;
        }
        return Fail(c, "in exponent of numeric literal");
      case State::E0:
        if (IsDigit(c)) return true;
        return EndValue(c);
      default: return false;
    }
  }

  bool Dispatch(unsigned char c) {
    switch (state_) {
      case State::BeginValue: return BeginValue(c);
      case State::BeginValueOrEmpty:
        if (IsSpace(c)) return true;
        if (c == ']') return EndValue(c);
        return BeginValue(c);
      case State::BeginStringOrEmpty:
        if (IsSpace(c)) return true;
        if (c == '}') {
          // EndValue accepts a closing brace only after a value, so an empty object is marked as
          // if it had just finished one.
          stack_.back() = Container::ObjectValue;
          return EndValue(c);
        }
        return BeginString(c);
      case State::BeginString: return BeginString(c);
      case State::EndValue: return EndValue(c);
      case State::EndTop: return EndTop(c);
      case State::InString:
      case State::InStringEsc:
      case State::InStringEscU: return StringByte(c);
      case State::Neg:
      case State::One:
      case State::Zero:
      case State::Dot:
      case State::Dot0:
      case State::E:
      case State::ESign:
      case State::E0: return NumberByte(c);
      case State::T: return Literal(c, 'r', State::Tr, "true");
      case State::Tr: return Literal(c, 'u', State::Tru, "true");
      case State::Tru: return Literal(c, 'e', State::EndValue, "true");
      case State::F: return Literal(c, 'a', State::Fa, "false");
      case State::Fa: return Literal(c, 'l', State::Fal, "false");
      case State::Fal: return Literal(c, 's', State::Fals, "false");
      case State::Fals: return Literal(c, 'e', State::EndValue, "false");
      case State::N: return Literal(c, 'u', State::Nu, "null");
      case State::Nu: return Literal(c, 'l', State::Nul, "null");
      case State::Nul: return Literal(c, 'l', State::EndValue, "null");
    }
    return false;
  }

  State state_ = State::BeginValue;
  std::vector<Container> stack_;
  // Set once the top-level value is known to be complete. A top-level string or number gets there
  // only with the byte after it, often the blank from Finish.
  bool end_top_ = false;
  int hex_digits_ = 0;
  std::string err_;
};

}  // namespace

std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string out = "'";
  switch (c) {
    case '\a': out += "\\a"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\v': out += "\\v"; break;
    case '\\': out += "\\\\"; break;
    default:
      if (Printable(c)) {
        AppendRune(out, c);
      } else if (c < 0x80) {
        out += "\\x";
        base::AppendHex(out, c, 2);
      } else {
        out += "\\u00";
        base::AppendHex(out, c, 2);
      }
  }
  out += '\'';
  return out;
}

// Stops at the first bad byte, so the error is about the earliest fault. Empty or blank text fails
// only in Finish, because BeginValue skips white space and no value was ever completed.
base::Error CheckSyntax(std::string_view text) {
  Scanner s;
  for (char c : text) {
    if (!s.Step(static_cast<unsigned char>(c))) return base::Error(s.Err());
  }
  if (!s.Finish()) return base::Error(s.Err());
  return {};
}

}  // namespace json::internal
