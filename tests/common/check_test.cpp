/*
 * Decodes claim proofs, which are Base64 over zlib over hex text over an ABI-encoded mint call,
 * and checks the built-in contract description. Cases builds proofs that are sound or damaged in a
 * chosen layer, and the Table test decodes each into a record prefilled by Sentinel, so that it
 * can compare the result or what a failure left untouched. Further tests decode into a fresh
 * record and on several threads. The last test parses the description, writes it back with Layout
 * to compare the text, then reduces each entry to one line with Member and Params.
 */
#include "common/check.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "tests/support/proof.h"

namespace {

using boost::multiprecision::uint256_t;
using namespace std::string_literals;

// ---- building proofs from their parts

using testing_support::Base64;
const std::string kAddress(testing_support::kAddress);
const std::string kAddressText(testing_support::kAddressText);
using testing_support::NumWord;
using testing_support::PadWord;
using testing_support::Selector;
using testing_support::Sig65;
using Call = testing_support::MintCall;

// The compression level is fixed so that the cases built by cutting or patching the stream start
// from the same bytes as the typical proof.
std::string Zlib(const std::string& data) { return testing_support::Zlib(data, Z_BEST_COMPRESSION); }
// Takes hex text rather than bytes, so that a case can pass text that is not clean hex, such as
// "1234z6789", through intact Base64 and zlib layers.
std::string Proof(const std::string& hex_text) { return Base64(Zlib(hex_text)); }
std::string Hex(const std::string& bytes) { return base::HexLower(bytes); }

const std::string kMint = testing_support::MintSelector();

const std::string kTypical = Call().Bytes();

// ---- the table

// Fields a record holds before the call, so that a test sees what a failed
// decode leaves alone.
common::Check Sentinel() {
  // None of these values is one that a Want expects, so a field that the decoder forgot to set, or
  // set before failing, shows up in the comparison.
  common::Check c;
  c.SigVersion = 99;
  c.Id = 12345;
  c.Amount = uint256_t(42);
  c.To = "before";
  c.Sig = "old sig";
  c.Packed = "old packed";
  return c;
}

enum class Stage { Ok, Early, Late };  // failure in the Base64/zlib layers, or after the hex step

// The defaults are the values of an unchanged Call, so a case states only the fields it alters.
// The address and amount are compared in decoded form, the sig as raw bytes.
struct Want {
  uint8_t version = 1;
  uint32_t id = 7;
  uint256_t amount = uint256_t(1000000000000000000ULL);
  std::string to = kAddressText;
  std::string sig = Sig65();
};

// For a Late case `packed` is what the hex step produced before the failure. An Early case leaves
// it empty and the test does not read it, as the sentinel's value must still be there. A case that
// omits `want` expects the typical call.
struct Case {
  std::string name;
  std::string proof;
  Stage stage;
  std::string error;  // Early and Late
  std::string packed = {};  // Ok and Late
  Want want = {};      // Ok
};

// Puts breaks at the start, at the end and after indexes 3, 10, 17 and so on. The distance of 7 is
// no multiple of 4, so the breaks fall at changing places inside the Base64 groups; odd indexes
// get "\n" and even ones "\r\n".
std::string WithLineBreaks(const std::string& text) {
  std::string out = "\r\n";
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (i % 7 == 3) out += (i % 2 ? "\n" : "\r\n");
  }
  return out + "\n";
}

std::string Upper(std::string s) {
  // std::toupper is undefined for a negative char, hence the step through unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::vector<Case> Cases() {
  const std::string typical_z = Zlib(Hex(kTypical));
  const std::string typical = Base64(typical_z);
  // Only the last byte of the checksum changes, so the header and the data still inflate and the
  // failure can come from the checksum comparison alone. A byte of 0xff would wrap to 0, which
  // still differs.
  std::string bad_sum = typical_z;
  bad_sum.back() = static_cast<char>(bad_sum.back() + 1);
  // A zlib stream is a 2-byte header, the deflate data and a 4-byte Adler-32 trailer, so the data
  // is the whole less 6 bytes. The parts are kept apart to be joined again behind another header.
  const std::string deflate = typical_z.substr(2, typical_z.size() - 6);
  const std::string trailer = typical_z.substr(typical_z.size() - 4);
  // 0x78 0xbb: the usual first byte with the preset-dictionary flag, check bits fixed.
  const std::string dict_header = "\x78\xbb"s;

  // With the dictionary flag set, a 4-byte dictionary id stands between header and data. The
  // Adler-32 of no bytes is 1, so id 1 names the empty dictionary and decodes, while id 2 is
  // refused. The hex step stops at the first bad pair and keeps what it has: "1234z6789" leaves
  // the bytes 12 34, "0x" leaves none, and the ninth digit of "123456789" is dropped. The size
  // limit is tested one byte over, with 1048577 zeros.
  std::vector<Case> cases = {
      {"typical", typical, Stage::Ok, "", kTypical},
      {"line breaks anywhere", WithLineBreaks(typical), Stage::Ok, "", kTypical},
      {"upper-case digits", Proof(Upper(Hex(kTypical))), Stage::Ok, "", kTypical},
      {"bytes after the trailer", Base64(typical_z + "trailing"), Stage::Ok, "", kTypical},
      {"dictionary id of the empty dictionary", Base64(dict_header + "\x00\x00\x00\x01"s + deflate + trailer),
       Stage::Ok, "", kTypical},
      {"hex digits then other text", Proof(Hex(kTypical) + "zz00"), Stage::Ok, "", kTypical},
      {"odd digit count", Proof(Hex(kTypical) + "7"), Stage::Ok, "", kTypical},

      {"empty", "", Stage::Early, "unexpected EOF"},
      {"only line breaks", "\r\n\n", Stage::Early, "unexpected EOF"},
      {"length not a multiple of 4", typical + "Q", Stage::Early,
       "illegal base64 data at input byte " + std::to_string(typical.size())},
      {"character outside the alphabet", typical.substr(0, 10) + "*" + typical.substr(11), Stage::Early,
       "illegal base64 data at input byte 10"},
      {"URL alphabet", "-_-_", Stage::Early, "illegal base64 data at input byte 0"},
      {"one byte", Base64("\x78"), Stage::Early, "unexpected EOF"},
      {"not zlib", Base64("hello world"), Stage::Early, "zlib: invalid header"},
      {"other dictionary", Base64(dict_header + "\x00\x00\x00\x02"s + deflate + trailer), Stage::Early,
       "zlib: invalid dictionary"},
      {"trailer cut off", Base64(typical_z.substr(0, typical_z.size() - 4)), Stage::Early, "unexpected EOF"},
      {"data cut short", Base64(typical_z.substr(0, typical_z.size() / 2)), Stage::Early, "unexpected EOF"},
      {"altered trailer", Base64(bad_sum), Stage::Early, "zlib: invalid checksum"},
      {"corrupt deflate data", Base64("\x78\x9c\x07"s), Stage::Early, "flate: corrupt input before offset 1"},
      {"inflates past 1 MiB", Proof(std::string((1 << 20) + 1, '0')), Stage::Early,
       "zlib: inflated data larger than 1048576 bytes"},

      {"0x prefix", Proof("0x" + Hex(kTypical)), Stage::Late,
       "claim proof too short: 0 bytes, no room for the 4-byte function selector", ""},
      {"fifth character not a digit", Proof("1234z6789"), Stage::Late,
       "claim proof too short: 2 bytes, no room for the 4-byte function selector", "\x12\x34"},
      {"nine digits", Proof("123456789"), Stage::Late,
       "abi: attempting to unmarshall an empty string while arguments are expected", "\x12\x34\x56\x78"},
      {"selector only", Proof(Hex(kMint)), Stage::Late,
       "abi: attempting to unmarshall an empty string while arguments are expected", kMint},
  };

  // The argument words are 32 bytes each, so 100 bytes hold `to`, `amount` and `id` (96 bytes) but
  // not all of `version`, which ends at 128. That is the number the error asks for.
  const std::string short_call = kMint + std::string(100, '\x01');
  cases.push_back({"4 + 100 bytes", Proof(Hex(short_call)), Stage::Late,
                   "abi: cannot marshal in to go type: length insufficient 100 require 128", short_call});
  // Skips the 4 selector bytes and keeps four whole words. The fifth, which holds the offset of
  // the sig, would end at 160.
  const std::string head_only = kMint + kTypical.substr(4, 128);
  cases.push_back({"sig head word missing", Proof(Hex(head_only)), Stage::Late,
                   "abi: cannot marshal in to go type: length insufficient 128 require 160", head_only});

  Call bad_offset;
  // Offsets count from the first argument byte, after the selector. This one is 257, and the
  // length word it points to would end at 257 + 32 = 289, one byte past the 288 there are.
  bad_offset.offset = NumWord(160 + 65 + 32);  // the tail is 128 bytes: 160 + 128 = 288 bytes in all
  cases.push_back({"offset past the end", Proof(Hex(bad_offset.Bytes())), Stage::Late,
                   "abi: cannot marshal in to go slice: offset 289 would go over slice boundary (len=288)",
                   bad_offset.Bytes()});
  Call huge_length;
  // The length word is 2^256 - 1. The number in the error is the end of the data it would need:
  // 160 for the head, 32 for the length word, and the length. It exceeds 256 bits, so the sum must
  // not wrap.
  huge_length.tail = std::string(32, '\xff');
  cases.push_back({"huge length", Proof(Hex(huge_length.Bytes())), Stage::Late,
                   "abi: length larger than int64: "
                   "115792089237316195423570985008687907853269984665640564039457584007913129640127",
                   huge_length.Bytes()});
  Call long_sig;
  // The length claims 66 bytes but 65 follow, with no padding to hide the gap. The data has 160 +
  // 32 + 65 = 257 bytes and would need 258.
  long_sig.tail = NumWord(66) + Sig65();
  cases.push_back({"sig longer than the data", Proof(Hex(long_sig.Bytes())), Stage::Late,
                   "abi: cannot marshal in to go type: length insufficient 257 require 258", long_sig.Bytes()});

  // An address is read from the last 20 bytes of its word, the id from the last 4 and the version
  // from the last one. So 00 00 01 00 gives id 256, and 01 02 gives version 2 with the 01 ignored.
  Call dirty;  // the bytes in front of each small value are not checked
  dirty.to = std::string(12, '\x99') + kAddress;
  dirty.id = PadWord("\x00\x00\x01\x00"s, '\x77');
  dirty.version = PadWord("\x01\x02", '\x05');
  Want dirty_want;
  dirty_want.id = 256;
  dirty_want.version = 2;
  cases.push_back({"dirty high bytes", Proof(Hex(dirty.Bytes())), Stage::Ok, "", dirty.Bytes(), dirty_want});

  // All bits set in the three number words: each field takes its own width, so the id is cut to 32
  // bits and the version to 8 instead of the call being refused.
  Call max;
  max.amount = std::string(32, '\xff');
  max.id = std::string(32, '\xff');
  max.version = std::string(32, '\xff');
  Want max_want;
  max_want.amount = ~uint256_t(0);
  max_want.id = 0xFFFFFFFF;
  max_want.version = 255;
  cases.push_back({"largest values", Proof(Hex(max.Bytes())), Stage::Ok, "", max.Bytes(), max_want});

  // The tail is just a zero length word, with no data behind it. An empty sig is a valid result
  // here, and so are the zero address and the zero amount.
  Call empty_sig;
  empty_sig.to = NumWord(0);
  empty_sig.amount = NumWord(0);
  empty_sig.id = NumWord(0);
  empty_sig.version = NumWord(0);
  empty_sig.tail = NumWord(0);
  Want empty_want;
  empty_want.to = "0x0000000000000000000000000000000000000000";
  empty_want.amount = 0;
  empty_want.id = 0;
  empty_want.version = 0;
  empty_want.sig = "";
  cases.push_back({"zeros and an empty sig", Proof(Hex(empty_sig.Bytes())), Stage::Ok, "", empty_sig.Bytes(),
                   empty_want});

  // The four selector bytes must be present, but their value is not compared with that of mint.
  // The arguments are decoded as usual and the foreign selector stays in Packed.
  Call other;
  other.selector = Selector("transfer(address,uint256)");
  cases.push_back({"another selector", Proof(Hex(other.Bytes())), Stage::Ok, "", other.Bytes()});

  Call odd_offset;  // an offset into the head: the `version` word doubles as the length
  // The head words start at 0, 32, 64, 96 and 128, so offset 96 is the version word. Its value 3
  // serves as both version and length, and the sig is read from 128, where the offset word begins
  // with zeros because 96 fits in its last byte.
  odd_offset.offset = NumWord(96);
  odd_offset.version = NumWord(3);
  Want odd_want;
  odd_want.version = 3;
  odd_want.sig = std::string(3, '\0');  // the first bytes of the offset word
  cases.push_back({"offset into the head", Proof(Hex(odd_offset.Bytes())), Stage::Ok, "", odd_offset.Bytes(),
                   odd_want});
  return cases;
}

TEST(DecodeFromString, Table) {
  // A second copy that is never decoded into, to compare failed records with.
  const common::Check before = Sentinel();
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case keeps one case's result from passing for the next one's.
    common::Check check = Sentinel();
    const base::Error err = check.DecodeFromString(c.proof);
    if (c.stage == Stage::Ok) {
      // The assertion ends the whole test, not just this case, so the fields below are read only
      // after a successful decode. Byte strings are compared as hex to keep a failure readable.
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(Hex(check.Packed), Hex(c.packed));
      EXPECT_EQ(check.To, c.want.to);
      ASSERT_TRUE(check.Amount.has_value());
      EXPECT_EQ(*check.Amount, c.want.amount);
      EXPECT_EQ(check.Id, c.want.id);
      EXPECT_EQ(check.SigVersion, c.want.version);
      EXPECT_EQ(Hex(check.Sig), Hex(c.want.sig));
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.error);
    // Only the hex step's result survives a later failure; nothing survives an early one.
    EXPECT_EQ(Hex(check.Packed), Hex(c.stage == Stage::Late ? c.packed : before.Packed));
    // The call's fields are stored together or not at all: even an error in the sig, the last
    // argument, leaves those in front of it as they were.
    EXPECT_EQ(check.To, before.To);
    EXPECT_EQ(check.Amount, before.Amount);
    EXPECT_EQ(check.Id, before.Id);
    EXPECT_EQ(check.SigVersion, before.SigVersion);
    EXPECT_EQ(check.Sig, before.Sig);
  }
}

// Starts from a record without an amount, which tells "not decoded" from an amount of zero. The
// largest amount, 2^256 - 1, must print with all its digits, so no step may pass it through a
// narrower or floating type.
TEST(DecodeFromString, FreshRecordAndExactAmount) {
  common::Check check;
  EXPECT_FALSE(check.Amount.has_value());
  Call call;
  call.amount = std::string(32, '\xff');
  ASSERT_FALSE(check.DecodeFromString(Proof(Hex(call.Bytes()))));
  EXPECT_EQ(check.Amount->str(), "115792089237316195423570985008687907853269984665640564039457584007913129639935");
  // "0x" and 40 hex digits.
  EXPECT_EQ(check.To.size(), 42u);
}

TEST(DecodeFromString, ConcurrentCalls) {
  const std::string proof = Proof(Hex(kTypical));
  std::vector<std::thread> threads;
  // One counter for each thread. Threads write different elements, so they need no lock, and the
  // totals are read only after the joins.
  std::vector<int> good(4, 0);
  for (std::size_t t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the thread runs. The proof and
    // the counters are captured by reference and must live until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        common::Check c;
        if (!c.DecodeFromString(proof) && c.To == kAddressText && c.Packed == kTypical) ++good[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const int n : good) EXPECT_EQ(n, 50);
}

// ---- the built-in description

// Writes a parsed value the way the description is laid out: two-space
// indentation, one member or element a line, "[]" for an empty list.
void Layout(const json::Value& v, int depth, std::string& out) {
  // The indentation of the children of this value; the closing bracket goes one level back, which
  // is the same text less two spaces. At depth 0 children get two spaces and the bracket none.
  const std::string pad(2 * static_cast<std::size_t>(depth + 1), ' ');
  switch (v.kind) {
    case json::Kind::Null: out += "null"; break;
    case json::Kind::Bool: out += v.boolean ? "true" : "false"; break;
    // Numbers are written from the parsed text, not from a converted value, so their spelling is
    // kept. Strings are written without escaping, which suits a description whose texts need none.
    case json::Kind::Number: out += v.text; break;
    case json::Kind::String: out += "\"" + v.text + "\""; break;
    case json::Kind::Array:
      if (v.items.empty()) {
        out += "[]";
        break;
      }
      out += "[";
      for (size_t i = 0; i < v.items.size(); ++i) {
        out += (i ? ",\n" : "\n") + pad;
        Layout(v.items[i], depth + 1, out);
      }
      out += "\n" + pad.substr(2) + "]";
      break;
    case json::Kind::Object:
      out += "{";
      for (size_t i = 0; i < v.members.size(); ++i) {
        out += (i ? ",\n" : "\n") + pad + "\"" + v.members[i].first + "\": ";
        Layout(v.members[i].second, depth + 1, out);
      }
      out += "\n" + pad.substr(2) + "}";
      break;
  }
}

// Compares keys exactly, letter case included, and returns the first match. The pointer leads into
// `v` and holds only as long as `v` does; callers that may meet an absent key test for nullptr.
const json::Value* Member(const json::Value& v, const std::string& key) {
  for (const auto& [k, m] : v.members) {
    if (k == key) return &m;
  }
  return nullptr;
}

// "name type, name type" of a parameter list, "[]" when empty, "-" when absent.
std::string Params(const json::Value* list) {
  if (list == nullptr) return "-";
  if (list->items.empty()) return "[]";
  std::string out;
  for (const json::Value& p : list->items) {
    // Parameters must carry both a name and a type, as both pointers are used untested. An empty
    // name adds no space, so the two unnamed inputs of `tokens` become "address, uint256".
    if (!out.empty()) out += ", ";
    const std::string name = Member(p, "name")->text;
    out += (name.empty() ? "" : name + " ") + Member(p, "type")->text;
  }
  return out;
}

TEST(ClaimContractABI, TextAndEntries) {
  EXPECT_EQ(common::claimContractABI.size(), 6013u);
  auto parsed = json::Parse(common::claimContractABI);
  ASSERT_TRUE(parsed.Ok()) << parsed.Err().Text();

  // Writing the parsed value back and comparing it with the source pins the spacing and line
  // breaks too, which a comparison of values alone would miss.
  std::string laid_out;
  Layout(*parsed, 0, laid_out);
  EXPECT_EQ(laid_out, common::claimContractABI);

  const char* expected[] = {
      "constructor | _minter address, _token address | - | nonpayable",
      "event RoleAdminChanged | role bytes32, previousAdminRole bytes32, newAdminRole bytes32 | - | anonymous false",
      "event RoleGranted | role bytes32, account address, sender address | - | anonymous false",
      "event RoleRevoked | role bytes32, account address, sender address | - | anonymous false",
      "fallback | - | - | payable",
      "function DEFAULT_ADMIN_ROLE | [] | bytes32 | view",
      "function claimedOf | account address, id uint32 | uint256 | view",
      "function getRoleAdmin | role bytes32 | bytes32 | view",
      "function grantRole | role bytes32, account address | [] | nonpayable",
      "function hasRole | role bytes32, account address | bool | view",
      "function mint | to address, amount uint256, id uint32, version uint8, sig bytes | [] | nonpayable",
      "function minter | [] | address | view",
      "function renounceRole | role bytes32, account address | [] | nonpayable",
      "function revokeRole | role bytes32, account address | [] | nonpayable",
      "function supportsInterface | interfaceId bytes4 | bool | view",
      "function tokens | address, uint256 | uint256 | view",
      "receive | - | - | payable",
  };
  // Must stop the test on a mismatch, because the loop uses the same index for `expected`.
  ASSERT_EQ(parsed->items.size(), std::size(expected));
  for (size_t i = 0; i < parsed->items.size(); ++i) {
    const json::Value& e = parsed->items[i];
    SCOPED_TRACE(expected[i]);
    std::string got = Member(e, "type")->text;
    if (const json::Value* name = Member(e, "name")) got += " " + name->text;
    // Params turns a missing list into "-" and an empty one into "[]", so `receive`, which has no
    // lists, differs from `mint`, whose outputs are empty.
    got += " | " + Params(Member(e, "inputs")) + " | " + Params(Member(e, "outputs")) + " | ";
    if (const json::Value* mut = Member(e, "stateMutability")) got += mut->text;
    if (const json::Value* anon = Member(e, "anonymous")) got += anon->boolean ? "anonymous true" : "anonymous false";
    EXPECT_EQ(got, expected[i]);

    // Keys in alphabetical order everywhere; internalType equal to type but
    // for the token contract; every event parameter indexed.
    const bool event = got.rfind("event", 0) == 0;
    // The comparison is strict, so a repeated key fails as well as one out of order.
    for (size_t k = 1; k < e.members.size(); ++k) EXPECT_LT(e.members[k - 1].first, e.members[k].first);
    for (const char* list : {"inputs", "outputs"}) {
      const json::Value* params = Member(e, list);
      if (params == nullptr) continue;
      for (const json::Value& p : params->items) {
        for (size_t k = 1; k < p.members.size(); ++k) EXPECT_LT(p.members[k - 1].first, p.members[k].first);
        // Event parameters have `indexed` beside internalType, name and type. Fixing the count
        // also catches an extra member that the other checks would not look at.
        EXPECT_EQ(p.members.size(), event ? 4u : 3u);
        const std::string internal = Member(p, "internalType")->text;
        EXPECT_EQ(internal, Member(p, "name")->text == "_token" ? "contract IERC20" : Member(p, "type")->text);
        if (event) {
          EXPECT_TRUE(Member(p, "indexed")->boolean);
        }
      }
    }
  }
}

}  // namespace
