// Decoding parsed values into records. A mismatch never stops the walk: the
// rest of the members still land, and only the first mismatch is reported.
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "lib/json/json.h"
#include "lib/json/utf8.h"

namespace json {
namespace {

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

// Upper-cases ASCII letters and maps the two non-ASCII letters whose case
// partners are ASCII ("ſ" to "S", the Kelvin sign to "K"), so that a key
// compared this way matches a field name in any letter case.
std::string FoldKey(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      ++i;
      continue;
    }
    const auto rune = internal::DecodeRune(s.substr(i));
    if (rune.value == 0x017F) {
      out += 'S';
    } else if (rune.value == 0x212A) {
      out += 'K';
    } else {
      internal::AppendRune(out, rune.value);
    }
    i += rune.width;
  }
  return out;
}

// An integer literal (no fraction, no exponent) that fits [min, max].
template <typename T>
bool ParseInteger(const std::string& text, T& out) {
  if (text.find_first_of(".eE") != std::string::npos) return false;
  errno = 0;
  char* end = nullptr;
  if constexpr (std::numeric_limits<T>::is_signed) {
    const long long n = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(n);
  } else {
    if (text.empty() || text[0] == '-') return false;
    const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    if (n > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(n);
  }
  return true;
}

template <typename T>
void DecodeInteger(Decoder& d, const Value& v, T& out, std::string_view type_name) {
  if (v.kind == Kind::Null) return;
  if (v.kind != Kind::Number) {
    d.Mismatch(KindName(v.kind), type_name);
    return;
  }
  if (!ParseInteger(v.text, out)) d.Mismatch("number " + v.text, type_name);
}

}  // namespace

void Decoder::Object(const Value& v, std::string_view record, std::string_view type_name,
                     std::initializer_list<Field> fields) {
  if (v.kind == Kind::Null) return;
  if (v.kind != Kind::Object) {
    Mismatch(KindName(v.kind), type_name);
    return;
  }
  const std::string_view outer = record_;
  std::vector<std::string> folded;
  folded.reserve(fields.size());
  for (const Field& f : fields) folded.push_back(FoldKey(f.key));
  for (const auto& [key, value] : v.members) {
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (f.key == key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      const std::string k = FoldKey(key);
      size_t i = 0;
      for (const Field& f : fields) {
        if (folded[i++] == k) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) continue;
    record_ = record;
    path_.push_back(match->key);
    match->decode(*this, value);
    path_.pop_back();
    record_ = outer;
  }
}

void Decoder::String(const Value& v, std::string& out) {
  if (v.kind == Kind::Null) return;
  if (v.kind != Kind::String) {
    Mismatch(KindName(v.kind), "string");
    return;
  }
  out = v.text;
}

void Decoder::Bool(const Value& v, bool& out) {
  if (v.kind == Kind::Null) return;
  if (v.kind != Kind::Bool) {
    Mismatch(KindName(v.kind), "bool");
    return;
  }
  out = v.boolean;
}

void Decoder::Int32(const Value& v, int32_t& out) { DecodeInteger(*this, v, out, "int32"); }
void Decoder::Int64(const Value& v, int64_t& out) { DecodeInteger(*this, v, out, "int64"); }
void Decoder::Uint32(const Value& v, uint32_t& out) { DecodeInteger(*this, v, out, "uint32"); }

void Decoder::Mismatch(std::string_view found, std::string_view type_name) {
  if (error_) return;
  std::string text = "json: cannot unmarshal " + std::string(found);
  if (path_.empty()) {
    text += " into Go value of type ";
  } else {
    text += " into Go struct field ";
    text += record_;
    for (std::string_view part : path_) {
      text += '.';
      text += part;
    }
    text += " of type ";
  }
  text += type_name;
  error_ = base::Error(std::move(text));
}

base::Error Unmarshal(std::string_view text,
                      const std::function<void(Decoder&, const Value&)>& decode) {
  auto parsed = Parse(text);
  if (!parsed) return parsed.Err();
  Decoder d;
  decode(d, *parsed);
  return d.Err();
}

}  // namespace json
