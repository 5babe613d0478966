// JSON reading and writing with the exact semantics this program promises:
// the whole text is checked for syntax before anything is decoded; keys match
// exactly, then without regard to letter case; null leaves a field alone; type
// mismatches do not stop decoding and the first one is reported at the end;
// writing escapes HTML-sensitive characters.
//
// Reading text from outside costs memory for what is kept, not for the
// shape of the text: Unmarshal builds no tree, members that no field asks
// for are passed over in the text, and both readers stop with an error once
// what they build would cost more than a budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace json {

// What a reader may spend on the values it builds or hands out, unless told
// otherwise: far above any answer or cache file the node expects, far below
// what a small device can spare.
inline constexpr size_t kDefaultBudget = 16 << 20;

class Decoder;

enum class Kind { Null, Bool, Number, String, Array, Object };

struct Value {
  // Declared so that clang 14 with libstdc++ can instantiate
  // pair<string, Value> for `members` while Value is being defined.
  Value() = default;
  // Tearing down a tree does not recurse, so a document nested as deep as
  // Parse allows costs heap, not thread stack, to free (value.cpp).
  ~Value();
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;

  Kind kind = Kind::Null;
  bool boolean = false;
  // String: the decoded UTF-8 text (invalid UTF-8 and lone surrogates read as
  // U+FFFD). Number: the literal exactly as written ("1.5", "-0", "6e1").
  std::string text;
  std::vector<Value> items;                            // Array
  std::vector<std::pair<std::string, Value>> members;  // Object, in order, duplicates kept

 private:
  friend class Decoder;
  // Set on a container that Unmarshal hands to a decode function: the text
  // from its opening bracket on. Such a container has no items or members;
  // the Decoder reads them from this text as it goes.
  std::string_view source_;
};

// Parses exactly one JSON value, white space allowed around it. Error texts:
// "unexpected end of JSON input", "invalid character '<' looking for beginning
// of value", "invalid character 'x' after top-level value", and the rest in the
// same style. The offending byte is shown as the character with that code point.
// A value cut off by the end of the text is closed with a blank, so "tru" gives
// "invalid character ' ' in literal true (expecting 'e')" while an unclosed
// string, object or array gives "unexpected end of JSON input". Containers
// nest at most 10000 deep. A tree that would cost more than about `budget`
// bytes is not built: "json: value needs more memory than the reader's
// budget of N bytes".
base::Result<Value> Parse(std::string_view text, size_t budget = kDefaultBudget);

// Decodes parsed values into records. A record describes itself as a table of
// fields; the decoder matches keys, skips unknown ones and null values, and
// keeps the first type mismatch while it goes on decoding.

struct Field {
  std::string_view key;
  std::function<void(Decoder&, const Value&)> decode;
};

class Decoder {
 public:
  // `budget` bounds the bytes of strings and numbers that this decoder takes
  // out of the text for the fields (Unmarshal's values).
  explicit Decoder(size_t budget = kDefaultBudget) : left_(budget), budget_(budget) {}

  // An object into a record. `record` is the record's own name (used in
  // messages as the struct in "ClaimResponse.result.nextClaimSeconds"),
  // `type_name` its full type name for the message when the value is no
  // object. Null leaves everything alone. A key matches a field exactly, else
  // after simple case folding ("ſ" matches "s", "K" (Kelvin) matches "k").
  void Object(const Value& v, std::string_view record, std::string_view type_name,
              std::initializer_list<Field> fields);
  void String(const Value& v, std::string& out);
  void Bool(const Value& v, bool& out);
  void Int32(const Value& v, int32_t& out);
  void Int64(const Value& v, int64_t& out);
  void Uint32(const Value& v, uint32_t& out);

  // Records a mismatch: `found` is the JSON kind ("string", "object", "number",
  // "number 1.5", ...), `type_name` the expected type. Only the first is kept.
  void Mismatch(std::string_view found, std::string_view type_name);

  // Empty, or the first mismatch as "json: cannot unmarshal number 1.5 into Go
  // struct field ClaimResponse.result.nextClaimSeconds of type int32" (or "...
  // into Go value of type T" when the mismatch is at the top). Once the
  // budget is spent, decoding stops and that is the error, whatever came
  // before.
  const base::Error& Err() const { return error_; }

 private:
  friend base::Error Unmarshal(std::string_view text, const std::function<void(Decoder&, const Value&)>& decode,
                               size_t budget);

  // The value that starts `text` (syntax already checked), as decode
  // functions get it: a scalar decoded, a container to be read from the text
  // later. Over the budget it comes back as null, with the budget error set.
  Value Shallow(std::string_view text);
  void ObjectFromText(const Value& v, std::string_view record, std::initializer_list<Field> fields,
                      const std::vector<std::string>& folded);
  void Member(const Field& f, const Value& v, std::string_view record);
  bool Charge(size_t bytes);

  std::vector<std::string_view> path_;
  std::string_view record_;
  base::Error error_;
  size_t left_;
  size_t budget_;
  bool spent_ = false;
  // The member value the decoder made for the field being decoded, dropped
  // right after: String moves its text into the field instead of copying
  // it, so a string of megabytes never stands in memory twice.
  Value* scratch_ = nullptr;
};

// Checks the whole text's syntax, then decodes it with `decode`; a syntax
// error leaves the target untouched. No tree is built: the decode functions
// get values whose containers the Decoder reads from the text, skipping
// members that match no field. The strings and numbers taken out for fields
// may cost at most `budget` bytes in all.
base::Error Unmarshal(std::string_view text, const std::function<void(Decoder&, const Value&)>& decode,
                      size_t budget = kDefaultBudget);

// Appends `s` as a JSON string literal: \" \\ \n \r \t, other controls and
// "<", ">", "&" as \u00XX (lower-case hex), U+2028/U+2029 escaped, bytes that
// are not valid UTF-8 as \ufffd, everything else unchanged.
void AppendQuoted(std::string& out, std::string_view s);

// Builds JSON text. indent == 0 gives compact output; otherwise members and
// elements go on lines of their own, indented by `indent` blanks per level,
// with ": " after keys, "{}" and "[]" for empty containers, no final newline.
class Writer {
 public:
  explicit Writer(int indent = 0) : indent_(indent) {}
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Number(std::string_view literal);  // written as is
  void Int(int64_t n);
  void Uint(uint64_t n);
  void Bool(bool b);
  void Null();
  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void NewLine();
  std::string out_;
  int indent_;
  int depth_ = 0;
  std::vector<bool> has_items_;  // per open container
  bool after_key_ = false;
};

}  // namespace json
