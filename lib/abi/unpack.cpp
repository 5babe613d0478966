/*
 * Decodes argument data into Values, one per Argument. Unpack takes the 32-byte head word at 32 *
 * i for argument i and reads static values straight from it; for bytes and string it hands the
 * word's position to ReadDynamic, which follows the offset to the length and the content. Each
 * bound is tested before the bytes behind it are touched, and a failure discards the values
 * decoded so far.
 */
#include "lib/abi/unpack.h"

#include <cstdint>

namespace ethabi {
namespace {

using boost::multiprecision::uint256_t;
using boost::multiprecision::uint512_t;

constexpr size_t kWord = 32;

// Reads big-endian bytes, most significant first; `word` may be shorter than 32 bytes, as it is
// for the small uints.
uint256_t WordNumber(std::string_view word) {
  uint256_t n;
  const auto* p = reinterpret_cast<const uint8_t*>(word.data());
  import_bits(n, p, p + word.size(), 8, true);
  return n;
}

base::Error LengthInsufficient(size_t len, const std::string& required) {
  return base::Error("abi: cannot marshal in to go type: length insufficient " + std::to_string(len) +
                     " require " + required);
}

// The value of a dynamic argument whose head word starts at `head`: the
// arithmetic is done in 512 bits so that no offset or length from the data
// can wrap around.
base::Result<std::string> ReadDynamic(std::string_view data, size_t head) {
  const uint512_t len = data.size();
  // `end` is where the length word ends and the content starts. With offset 64 and length 5 it is
  // 96, the length is read from bytes 64 to 95, `total` is 101, and the value is bytes 96 to 100.
  const uint512_t end = uint512_t(WordNumber(data.substr(head, kWord))) + kWord;
  if (end > len) {
    return base::Error("abi: cannot marshal in to go slice: offset " + end.str() +
                       " would go over slice boundary (len=" + std::to_string(data.size()) + ")");
  }
  const auto start = static_cast<size_t>(end);  // no larger than data.size() now
  const uint512_t total = end + WordNumber(data.substr(start - kWord, kWord));
  // Tested before the comparison with `len`, so that a huge length gets this error and not the one
  // about insufficient data.
  if (total >= (uint512_t(1) << 63)) return base::Error("abi: length larger than int64: " + total.str());
  if (total > len) return LengthInsufficient(data.size(), total.str());
  return std::string(data.substr(start, static_cast<size_t>(total) - start));
}

}  // namespace

base::Result<std::vector<Value>> Unpack(const std::vector<Argument>& args, std::string_view data) {
  if (data.empty() && !args.empty()) {
    return base::Error("abi: attempting to unmarshall an empty string while arguments are expected");
  }
  std::vector<Value> out;
  out.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    // Counted in 64 bits: on a 32-bit host 32 * (i + 1) cannot wrap either.
    const uint64_t head_end = kWord * (static_cast<uint64_t>(i) + 1);
    // Past this test `word` is a full 32 bytes, which the fixed positions below rely on.
    if (head_end > data.size()) return LengthInsufficient(data.size(), std::to_string(head_end));
    const size_t head = kWord * i;
    const std::string_view word = data.substr(head, kWord);
    const Type& type = args[i].type;
    Value v;
    v.kind = type.kind;
    switch (type.kind) {
      case Kind::Address:
        v.bytes = std::string(word.substr(kWord - 20));
        break;
      case Kind::Uint:
        // For uint8 this starts at byte 31, for uint256 at byte 0.
        v.number = WordNumber(word.substr(kWord - type.bits / 8));
        break;
      case Kind::Bool: {
        // A word of zeros gives npos, which is not below 31, and passes; a nonzero byte anywhere
        // before the last gives a smaller position and fails.
        if (word.find_first_not_of('\0') < kWord - 1 || static_cast<uint8_t>(word.back()) > 1) {
          return base::Error("abi: improperly encoded boolean value");
        }
        v.boolean = word.back() == 1;
        break;
      }
      case Kind::FixedBytes:
        v.bytes = std::string(word.substr(0, type.bytes));
        break;
      case Kind::Bytes:
      case Kind::String: {
        auto value = ReadDynamic(data, head);
        if (!value) return value.Err();
        v.bytes = std::move(*value);
        break;
      }
      case Kind::Unsupported:
        return base::Error("abi: unsupported type " + (type.text.empty() ? std::string("\"\"") : type.text));
    }
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace ethabi
