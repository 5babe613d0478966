/*
 * Turns a JSON contract description into an ABI and looks methods up in it by name. ParseJSON
 * walks the top-level array and fills one Method per entry through ReadString and ReadArguments,
 * whose empty Error means success; the first failure ends the parse and names the entry's index.
 * ParseType maps type names to a kind and size and reports no error: an unknown name keeps its
 * text and is refused later, when Unpack meets it.
 */
#include "lib/abi/abi.h"

#include <charconv>

#include "lib/json/json.h"

namespace ethabi {
namespace {

// The number behind a prefix ("256" of "uint256"); 0 when there is none or
// it has a leading zero, which no valid type name has.
unsigned SizeSuffix(std::string_view digits) {
  // Three digits are enough for 256, the largest size ParseType accepts.
  if (digits.empty() || digits[0] == '0' || digits.size() > 3) return 0;
  unsigned n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // from_chars stops at the first non-digit without an error, so the check of `end` is what
  // rejects the "8[]" of "uint8[]".
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return n;
}

// When a key is repeated the first one wins. The result points into `object` and must not outlive
// it.
const json::Value* Member(const json::Value& object, std::string_view key) {
  for (const auto& [k, v] : object.members) {
    if (k == key) return &v;
  }
  return nullptr;
}

base::Error EntryError(size_t index, std::string_view what) {
  return base::Error("abi: entry " + std::to_string(index) + ": " + std::string(what));
}

// `"key" what`, appended piece by piece: g++ 12 at -O3 sees a string literal
// put in front of a temporary string as an overlapping copy (a false
// -Wrestrict inside the library's insert).
std::string AboutKey(std::string_view prefix, std::string_view key, std::string_view what) {
  std::string text(prefix);
  text.append("\"").append(key).append("\" ").append(what);
  return text;
}

// A string member; absent or null leaves `out` alone.
base::Error ReadString(const json::Value& object, std::string_view key, size_t index, std::string& out) {
  const json::Value* v = Member(object, key);
  if (v == nullptr || v->kind == json::Kind::Null) return {};
  if (v->kind != json::Kind::String) return EntryError(index, AboutKey("", key, "is not a string"));
  out = v->text;
  return {};
}

base::Error ReadArguments(const json::Value& object, std::string_view key, size_t index,
                          std::vector<Argument>& out) {
  const json::Value* list = Member(object, key);
  if (list == nullptr || list->kind == json::Kind::Null) return {};
  if (list->kind != json::Kind::Array) return EntryError(index, AboutKey("", key, "is not a list"));
  for (const json::Value& item : list->items) {
    if (item.kind != json::Kind::Object) {
      return EntryError(index, AboutKey("a parameter of ", key, "is not an object"));
    }
    Argument arg;
    std::string type;
    if (auto err = ReadString(item, "name", index, arg.name)) return err;
    if (auto err = ReadString(item, "type", index, type)) return err;
    // An "indexed" of another kind than a boolean is ignored, unlike a "name" or "type" of the
    // wrong kind, which is an error.
    if (const json::Value* ix = Member(item, "indexed"); ix != nullptr && ix->kind == json::Kind::Bool) {
      arg.indexed = ix->boolean;
    }
    // A missing type gets here as an empty string and still yields an argument, so the positions
    // of those after it stay right.
    arg.type = ParseType(type);
    out.push_back(std::move(arg));
  }
  return {};
}

}  // namespace

Type ParseType(std::string_view text) {
  Type t;
  t.text = std::string(text);
  if (text == "address") {
    t.kind = Kind::Address;
  } else if (text == "bool") {
    t.kind = Kind::Bool;
  } else if (text == "bytes") {
    t.kind = Kind::Bytes;
  } else if (text == "string") {
    t.kind = Kind::String;
  } else if (text == "uint") {
    t.kind = Kind::Uint;
    t.bits = 256;
  } else if (text.substr(0, 4) == "uint") {
    const unsigned n = SizeSuffix(text.substr(4));
    // Unpack subtracts bits / 8 from the 32-byte word, so only whole bytes up to 256 bits may
    // pass: uint24 does, uint7 and uint264 do not.
    if (n >= 8 && n <= 256 && n % 8 == 0) {
      t.kind = Kind::Uint;
      t.bits = n;
    }
  } else if (text.substr(0, 5) == "bytes") {
    const unsigned n = SizeSuffix(text.substr(5));
    if (n >= 1 && n <= 32) {
      t.kind = Kind::FixedBytes;
      t.bytes = n;
    }
  }
  return t;
}

// With overloaded names the first in the description is returned. The pointer leads into `methods`
// and dangles once that vector reallocates or dies.
const Method* ABI::FindMethod(std::string_view name) const {
  for (const Method& m : methods) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

base::Result<ABI> ParseJSON(std::string_view description) {
  auto parsed = json::Parse(description);
  if (!parsed) return parsed.Err();
  const json::Value& root = *parsed;
  if (root.kind != json::Kind::Array) return base::Error("abi: the description is not a JSON array");

  ABI out;
  for (size_t i = 0; i < root.items.size(); ++i) {
    const json::Value& entry = root.items[i];
    if (entry.kind != json::Kind::Object) return EntryError(i, "not an object");
    // ReadString leaves this default in place when the entry has no type.
    std::string type = "function";
    Method m;
    if (auto err = ReadString(entry, "type", i, type)) return err;
    if (auto err = ReadString(entry, "name", i, m.name)) return err;
    if (auto err = ReadString(entry, "stateMutability", i, m.state_mutability)) return err;
    if (auto err = ReadArguments(entry, "inputs", i, m.inputs)) return err;
    if (auto err = ReadArguments(entry, "outputs", i, m.outputs)) return err;
    // Other entries, such as events, are dropped only after their fields were read, so a malformed
    // one still fails the whole parse.
    if (type == "function") out.methods.push_back(std::move(m));
  }
  return out;
}

}  // namespace ethabi
