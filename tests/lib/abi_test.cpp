/*
 * Tests reading an ABI description in JSON and decoding argument data laid out in 32-byte words.
 * Type names are turned into a kind and a size; the Unpack tests build their argument lists
 * through that same step, so a mistake in it shows up there too. Their data is put together by
 * hand from single words, which lets a case place an offset, a length or a cut exactly where it
 * wants. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/abi/abi.h"
#include "lib/abi/unpack.h"
#include "tests/support/proof.h"

namespace {

using boost::multiprecision::uint256_t;
using namespace std::string_literals;

TEST(ParseType, Names) {
  // A bare "uint" means 256 bits. Refused are sizes that are zero, too large, not a multiple of 8
  // or written with a leading zero, as well as signed integers, arrays and tuples.
  const struct {
    const char* text;
    ethabi::Kind kind;
    unsigned size;  // bits of a Uint, bytes of a FixedBytes
  } cases[] = {
      {"address", ethabi::Kind::Address, 0}, {"bool", ethabi::Kind::Bool, 0},
      {"bytes", ethabi::Kind::Bytes, 0},     {"string", ethabi::Kind::String, 0},
      {"uint", ethabi::Kind::Uint, 256},     {"uint8", ethabi::Kind::Uint, 8},
      {"uint32", ethabi::Kind::Uint, 32},    {"uint256", ethabi::Kind::Uint, 256},
      {"bytes1", ethabi::Kind::FixedBytes, 1}, {"bytes32", ethabi::Kind::FixedBytes, 32},
      {"uint7", ethabi::Kind::Unsupported, 0}, {"uint264", ethabi::Kind::Unsupported, 0},
      {"uint08", ethabi::Kind::Unsupported, 0}, {"uint0", ethabi::Kind::Unsupported, 0},
      {"bytes0", ethabi::Kind::Unsupported, 0}, {"bytes33", ethabi::Kind::Unsupported, 0},
      {"int256", ethabi::Kind::Unsupported, 0}, {"uint256[]", ethabi::Kind::Unsupported, 0},
      {"tuple", ethabi::Kind::Unsupported, 0},  {"", ethabi::Kind::Unsupported, 0},
  };
  for (const auto& c : cases) {
    const ethabi::Type t = ethabi::ParseType(c.text);
    EXPECT_EQ(t.kind, c.kind) << c.text;
    // Only FixedBytes is measured in bytes; other kinds are checked through `bits`, which must be
    // 0 where the type has no size.
    EXPECT_EQ(t.kind == ethabi::Kind::FixedBytes ? t.bytes : t.bits, c.size) << c.text;
    // The original text is kept even for an unsupported type, since the error from Unpack names
    // it, as in "unsupported type int256".
    EXPECT_EQ(t.text, c.text);
  }
}

TEST(ParseJSON, FunctionsOnly) {
  auto got = ethabi::ParseJSON(R"([
    {"type": "constructor", "inputs": [{"name": "a", "type": "address"}]},
    {"type": "event", "name": "Moved", "inputs": [{"name": "x", "type": "uint256", "indexed": true}], "anonymous": false},
    {"type": "function", "name": "f", "inputs": [{"name": "to", "type": "address"}, {"name": "n", "type": "uint32"}],
     "outputs": [{"name": "", "type": "bool"}], "stateMutability": "view"},
    {"name": "untyped", "inputs": [], "outputs": null},
    {"type": "function", "name": "f", "inputs": []},
    {"type": "receive", "stateMutability": "payable"}
  ])");
  ASSERT_TRUE(got.Ok()) << got.Err().Text();
  // Of the six entries, both "f" and "untyped" are kept; the constructor, the event and the
  // receive entry are dropped without an error. The null "outputs" of "untyped" is accepted too.
  ASSERT_EQ(got->methods.size(), 3u);
  const ethabi::Method* f = got->FindMethod("f");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->inputs.size(), 2u);  // the first of two overloads
  EXPECT_EQ(f->inputs[0].name, "to");
  EXPECT_EQ(f->inputs[1].type.kind, ethabi::Kind::Uint);
  EXPECT_EQ(f->inputs[1].type.bits, 32u);
  ASSERT_EQ(f->outputs.size(), 1u);
  EXPECT_EQ(f->outputs[0].type.kind, ethabi::Kind::Bool);
  EXPECT_EQ(f->state_mutability, "view");
  EXPECT_NE(got->FindMethod("untyped"), nullptr);  // no "type" means a function
  EXPECT_EQ(got->FindMethod("Moved"), nullptr);    // events are no functions
  EXPECT_EQ(got->FindMethod("F"), nullptr);
}

TEST(ParseJSON, Errors) {
  // Entries are counted from 0. The bare {} in one case is itself accepted, so the bad name after
  // it is reported for entry 1.
  const struct {
    const char* text;
    const char* error;  // empty: whatever the JSON reader says
  } cases[] = {
      {"[", ""},
      {"", ""},
      {"{}", "abi: the description is not a JSON array"},
      {"[1]", "abi: entry 0: not an object"},
      {R"([{}, {"name": 5}])", "abi: entry 1: \"name\" is not a string"},
      {R"([{"inputs": {}}])", "abi: entry 0: \"inputs\" is not a list"},
      {R"([{"outputs": [7]}])", "abi: entry 0: a parameter of \"outputs\" is not an object"},
      {R"([{"inputs": [{"type": true}]}])", "abi: entry 0: \"type\" is not a string"},
  };
  for (const auto& c : cases) {
    auto got = ethabi::ParseJSON(c.text);
    ASSERT_FALSE(got.Ok()) << c.text;
    // For broken JSON only the failure itself is checked, which leaves the wording to the JSON
    // reader.
    if (*c.error != '\0') {
      EXPECT_EQ(got.Err().Text(), c.error) << c.text;
    }
  }
}

// ---- argument data

std::string Word(uint8_t last, uint8_t fill = 0) {
  std::string w(32, static_cast<char>(fill));
  w[31] = static_cast<char>(last);
  return w;
}

// A word holding a number, most significant byte first.
std::string Num(uint64_t n) { return testing_support::NumWord(n); }

// An unknown type name does not fail here but becomes an argument of kind Unsupported, which lets
// the error test pass "int256" on to Unpack.
std::vector<ethabi::Argument> Args(std::initializer_list<const char*> types) {
  std::vector<ethabi::Argument> out;
  for (const char* t : types) out.push_back({"", ethabi::ParseType(t), false});
  return out;
}

TEST(Unpack, StaticValues) {
  std::string addr_word = Word(0xEE, 0xAA);  // the 12 high bytes are not checked
  std::string fixed = "abcd" + std::string(28, 'z');
  auto got = ethabi::Unpack(Args({"address", "uint256", "uint32", "uint8", "bool", "bytes4", "bool"}),
                         addr_word + std::string(32, '\xff') + Word(7, 0x55) + Word(0x02, 0x01) + Word(1) + fixed +
                             Word(0) + "behind the last word is not looked at");
  ASSERT_TRUE(got.Ok()) << got.Err().Text();
  const auto& v = *got;
  // An address is the last 20 bytes of its word, so 12 are skipped.
  EXPECT_EQ(v[0].bytes, addr_word.substr(12));
  EXPECT_EQ(v[1].number, ~uint256_t(0));
  EXPECT_EQ(v[2].number, uint256_t("0x55555507"));  // the last 4 bytes only
  // Same rule for one byte: the word ends in 01 02 and only the 02 counts.
  EXPECT_EQ(v[3].number, 2);
  EXPECT_TRUE(v[4].boolean);
  // Fixed bytes sit at the front of their word, unlike numbers, so the first four are taken and
  // the "z" filling is ignored.
  EXPECT_EQ(v[5].bytes, "abcd");
  EXPECT_FALSE(v[6].boolean);
}

TEST(Unpack, DynamicBytes) {
  // The head word gives the offset of the length word, and the content follows that. With offset
  // 32 the length is read at byte 32 and the text starts at 64. With offset 33 the "x" is skipped,
  // the length occupies bytes 33 to 64 and "hi" starts at 65.
  const struct {
    const char* name;
    std::string data;
    std::string value;
  } cases[] = {
      {"after the head", Num(32) + Num(3) + "abc" + std::string(29, '\0'), "abc"},
      {"empty", Num(32) + Num(0), ""},
      {"padding not required", Num(32) + Num(3) + "abc", "abc"},
      // the offset may point anywhere, even into the head and unaligned
      {"offset into the head", Num(0) + "tail", ""},  // the length word is the head word: 0
      {"unaligned offset", Num(33) + "x" + Num(2) + "hi", "hi"},
  };
  for (const auto& c : cases) {
    auto got = ethabi::Unpack(Args({"bytes"}), c.data);
    ASSERT_TRUE(got.Ok()) << c.name << ": " << got.Err().Text();
    EXPECT_EQ((*got)[0].bytes, c.value) << c.name;
  }
  // Offsets count from the start of the data, not from the argument's own head word. Two heads
  // take 64 bytes, so the string's length word is at 64.
  auto str = ethabi::Unpack(Args({"uint8", "string"}), Word(1) + Num(64) + Num(2) + "ok");
  ASSERT_TRUE(str.Ok()) << str.Err().Text();
  EXPECT_EQ((*str)[1].bytes, "ok");
}

TEST(Unpack, Errors) {
  // Offset and length are both 2^256-1 in these two inputs. The errors show the sums after adding
  // 32 and 64 in full, so the arithmetic must not wrap at 256 bits; a wrapped sum would look like
  // a small, valid position.
  std::string huge_offset(32, '\xff');
  std::string huge_length = Num(32) + std::string(32, '\xff');
  // The figures are end positions from the start of the data. A length of 5 after two words needs
  // 32 + 32 + 5 = 69 bytes, and 68 are there. For the int64 limit, 2^63-64 plus 64 is just too
  // large, while one less gives 2^63-1 and fails only for lack of data. In "order" the data holds
  // one word for two arguments, and the bad bool is reported before the missing word.
  const struct {
    const char* name;
    std::vector<ethabi::Argument> args;
    std::string data;
    std::string error;
  } cases[] = {
      {"empty data", Args({"uint8"}), "", "abi: attempting to unmarshall an empty string while arguments are expected"},
      {"first word short", Args({"uint8"}), "x", "abi: cannot marshal in to go type: length insufficient 1 require 32"},
      {"third word short", Args({"uint8", "uint8", "uint8"}), std::string(70, '\0'),
       "abi: cannot marshal in to go type: length insufficient 70 require 96"},
      {"offset past the end", Args({"bytes"}), Num(96) + Num(0),
       "abi: cannot marshal in to go slice: offset 128 would go over slice boundary (len=64)"},
      {"offset at the end", Args({"bytes"}), Num(64) + Num(0) + std::string(31, '\0'),
       "abi: cannot marshal in to go slice: offset 96 would go over slice boundary (len=95)"},
      {"offset of 2^256-1", Args({"bytes"}), huge_offset,
       "abi: cannot marshal in to go slice: offset "
       "115792089237316195423570985008687907853269984665640564039457584007913129639967"
       " would go over slice boundary (len=32)"},
      {"length of 2^256-1", Args({"bytes"}), huge_length,
       "abi: length larger than int64: "
       "115792089237316195423570985008687907853269984665640564039457584007913129639999"},
      {"length at 2^63", Args({"bytes"}), Num(32) + Num((uint64_t{1} << 63) - 64),
       "abi: length larger than int64: 9223372036854775808"},
      {"length just under 2^63", Args({"bytes"}), Num(32) + Num((uint64_t{1} << 63) - 65),
       "abi: cannot marshal in to go type: length insufficient 64 require 9223372036854775807"},
      {"length past the end", Args({"bytes"}), Num(32) + Num(5) + "abcd",
       "abi: cannot marshal in to go type: length insufficient 68 require 69"},
      {"bool of 2", Args({"bool"}), Word(2), "abi: improperly encoded boolean value"},
      {"bool with a high byte", Args({"bool"}), std::string(1, '\x01') + std::string(31, '\0'), "abi: improperly encoded boolean value"},
      {"unsupported", Args({"int256"}), Word(0), "abi: unsupported type int256"},
      // the first failing input wins: a short head word before a bad bool behind it
      {"order", Args({"bool", "uint8"}), Word(2), "abi: improperly encoded boolean value"},
  };
  for (const auto& c : cases) {
    auto got = ethabi::Unpack(c.args, c.data);
    ASSERT_FALSE(got.Ok()) << c.name;
    EXPECT_EQ(got.Err().Text(), c.error) << c.name;
  }
  EXPECT_TRUE(ethabi::Unpack({}, "").Ok());  // nothing expected, nothing given
}

}  // namespace
