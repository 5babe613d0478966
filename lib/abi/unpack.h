// Decoding argument data by the contract ABI encoding rules: a head of one
// 32-byte word per argument, dynamic values placed behind it by offset and
// length.
#pragma once

#include <boost/multiprecision/cpp_int.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "lib/abi/abi.h"
#include "lib/base/error.h"

namespace ethabi {

struct Value {
  Kind kind = Kind::Unsupported;
  boost::multiprecision::uint256_t number;  // Uint
  bool boolean = false;                     // Bool
  std::string bytes;                        // Address (20 bytes), FixedBytes, Bytes, String
};

// Decodes `args` in order from `data`, stopping at the first failure.
// - Uint takes the last N/8 bytes of its word, Address the last 20; the bytes
//   in front are not checked. FixedBytes takes the first N bytes.
// - Bool must be a word of 0 or 1.
// - Bytes and String: the word is an offset O from the start of `data`; the
//   word at O is the length L; the value is the L bytes from O + 32. O need
//   not be a multiple of 32 nor lie behind the head.
// - Bytes behind the last one used are not looked at.
// Errors, in the order they are tested:
//   "abi: attempting to unmarshall an empty string while arguments are expected"
//   "abi: cannot marshal in to go type: length insufficient LEN require END"
//     (argument i's head word ends at END = 32*(i+1) past the data's LEN bytes)
//   "abi: cannot marshal in to go slice: offset O+32 would go over slice boundary (len=LEN)"
//   "abi: length larger than int64: O+32+L"
//   "abi: cannot marshal in to go type: length insufficient LEN require O+32+L"
//   "abi: improperly encoded boolean value", "abi: unsupported type T"
base::Result<std::vector<Value>> Unpack(const std::vector<Argument>& args, std::string_view data);

}  // namespace ethabi
