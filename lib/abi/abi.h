// Contract ABI descriptions (the JSON form of the published contract ABI
// format): parsing, finding a function, and the argument types that
// the decoder understands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace ethabi {

enum class Kind {
  Address,      // 20 bytes, right-aligned in its word
  Uint,         // uintN, N = `bits`
  Bool,         // 0 or 1
  FixedBytes,   // bytesN, N = `bytes`, left-aligned in its word
  Bytes,        // dynamic bytes
  String,       // dynamic string, decoded like bytes
  Unsupported,  // anything else: kept so a description still parses; decoding it fails
};

struct Type {
  Kind kind = Kind::Unsupported;
  unsigned bits = 0;   // Uint
  unsigned bytes = 0;  // FixedBytes
  std::string text;    // as written in the description, e.g. "uint32"

  bool IsDynamic() const { return kind == Kind::Bytes || kind == Kind::String; }
};

// Reads a type name: "address", "bool", "bytes", "string", "uintN" (N a
// multiple of 8 up to 256, "uint" meaning uint256), "bytesN" (N from 1 to
// 32). Every other name gives Kind::Unsupported.
Type ParseType(std::string_view text);

struct Argument {
  std::string name;
  Type type;
  bool indexed = false;  // event parameters only
};

struct Method {
  std::string name;
  std::string state_mutability;
  std::vector<Argument> inputs;
  std::vector<Argument> outputs;
};

struct ABI {
  std::vector<Method> methods;  // the "function" entries, in their order

  // The first function of that name, or nullptr.
  const Method* FindMethod(std::string_view name) const;
};

// Parses a description: a JSON array of entry objects. Entries other than
// functions (constructor, events, fallback, receive, errors) are checked for
// shape and skipped. An entry without "type" is a function, as the
// published format says.
base::Result<ABI> ParseJSON(std::string_view description);

}  // namespace ethabi
