// The dev validator's grants, read back the way the node reads them: the
// node's own decoder must accept the proof, and the signature must recover to
// the minter's address over the documented digest.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "common/check.h"
#include "lib/crypto/eip55.h"
#include "lib/json/json.h"
#include "tools/dev-validator/minter.h"
#include "tools/dev-validator/options.h"
#include "tools/dev-validator/proof.h"
#include "tools/dev-validator/rpc.h"

namespace {

using devval::Uint256;

// The largest amount the tests use, 2^256-1. The options test also appends a "0" to its decimal
// text to get a number that is too large.
const Uint256 kMax = std::numeric_limits<Uint256>::max();
// Requests send the address in lower case, while the decoded check must show the mixed-case
// spelling below. Both spell the same 20 bytes, so comparing with the second form also tests the
// checksum casing.
constexpr char kWallet[] = "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed";
constexpr char kWalletChecksum[] = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";

// The wallet text is pasted in without JSON escaping, so it must hold no quote or backslash.
// Malformed addresses go through unchanged, which the error cases need.
std::string Request(const std::string& wallet) {
  return R"({"id":"trevo-client","jsonrpc":"2.0","method":"claim","params":{"walletAddr":")" + wallet + R"("}})";
}

// Scans the members in order and returns the first match, or nullptr if there is none. The pointer
// refers into `object`, so the parsed document must outlive it.
const json::Value* Get(const json::Value& object, std::string_view key) {
  for (const auto& [k, v] : object.members) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Holds the values as the text the JSON reader kept. The number of seconds is a string too, so a
// test compares it with "7" and not with 7.
struct Grant {
  std::string amount, data;
  std::string next;
};

// Uses EXPECT with early returns because gtest's ASSERT macros need a function returning void. An
// answer that is no JSON or has no "result" records a failure and gives an empty Grant, so the
// caller goes on and fails on its own checks as well.
Grant ReadGrant(const devval::Answer& a) {
  auto parsed = json::Parse(a.body);
  EXPECT_TRUE(parsed.Ok()) << a.body;
  Grant g;
  if (!parsed) return g;
  EXPECT_EQ(Get(*parsed, "id")->text, "trevo-client");
  const json::Value* result = Get(*parsed, "result");
  EXPECT_NE(result, nullptr) << a.body;
  if (!result) return g;
  g.amount = Get(*result, "amount")->text;
  g.data = Get(*result, "data")->text;
  g.next = Get(*result, "nextClaimSeconds")->text;
  return g;
}

// Generates a key instead of using a fixed one, so the tests compare against MinterAddress() and
// not against a literal. The minter is moved out of the local result and handed to the caller.
devval::Minter NewMinter() {
  auto m = devval::Minter::Generate();
  EXPECT_TRUE(m.Ok()) << m.Err().Text();
  return std::move(*m);
}

// ChecksumAddress takes the raw address bytes in a string, not hexadecimal text, hence the copy
// from begin to end.
std::string AddressText(const devval::Address& a) { return crypto::ChecksumAddress(std::string(a.begin(), a.end())); }

TEST(DevValidatorProof, NodeDecoderReadsGrantAndSignatureRecoversToMinter) {
  // The amounts are both ends of the range, 1, and 2^64, the first value that no longer fits in 64
  // bits.
  for (const Uint256& amount : {Uint256(0), Uint256(1), Uint256("18446744073709551616"), kMax}) {
    devval::Settings s;
    s.amount = amount;
    s.next_claim_seconds = 7;
    devval::Validator v(NewMinter(), s);
    // Ids start at 1 and rise by one per grant of the same validator. The second round shows that
    // the counter moves and that the new id reaches both the proof and the digest.
    for (uint32_t want_id = 1; want_id <= 2; ++want_id) {
      SCOPED_TRACE("amount " + amount.str() + ", claim " + std::to_string(want_id));
      const devval::Answer a = v.Handle(Request(kWallet));
      EXPECT_EQ(a.status, 200);
      const Grant g = ReadGrant(a);
      EXPECT_EQ(g.amount, amount.str());
      EXPECT_EQ(g.next, "7");

      common::Check c;
      // The second decode stands in the failure message, which gtest evaluates only when the
      // assertion fails.
      ASSERT_FALSE(c.DecodeFromString(g.data)) << c.DecodeFromString(g.data).Text();
      EXPECT_EQ(c.To, kWalletChecksum);
      ASSERT_TRUE(c.Amount.has_value());
      EXPECT_EQ(*c.Amount, amount);
      EXPECT_EQ(c.Id, want_id);
      EXPECT_EQ(c.SigVersion, 1);
      ASSERT_EQ(c.Sig.size(), 65u);
      const auto selector = devval::MintSelector();
      EXPECT_EQ(c.Packed.substr(0, 4), std::string(selector.begin(), selector.end()));
      // 4 + five heads + length word + 65 bytes padded to 96.
      EXPECT_EQ(c.Packed.size(), 4u + 160 + 32 + 96);

      auto to = devval::ParseAddress(kWallet);
      ASSERT_TRUE(to.Ok());
      // The digest is rebuilt from the values the test asked for, not from the decoded check.
      // Recovering the minter's address therefore shows that the signature covers this wallet,
      // amount and id.
      auto signer = devval::RecoverSigner(devval::ClaimDigest(*to, amount, want_id, 1), c.Sig);
      ASSERT_TRUE(signer.Ok()) << signer.Err().Text();
      EXPECT_EQ(AddressText(*signer), AddressText(v.MinterAddress()));
      // Over another claim id the same signature names someone else.
      auto other = devval::RecoverSigner(devval::ClaimDigest(*to, amount, want_id + 1, 1), c.Sig);
      // Recovery over the wrong digest may fail outright or give some unrelated address. Either
      // result is accepted, as long as it is not the minter.
      EXPECT_TRUE(!other.Ok() || *other != v.MinterAddress());
    }
  }
}

// The leading blank, the 0x prefix and the closing newline are part of the test: the key is
// accepted with all three around its 64 digits.
TEST(DevValidatorProof, KeyFromHexGivesKnownAddress) {
  // The secp256k1 key 1 belongs to this well-known address.
  auto m = devval::Minter::FromHex(" 0x0000000000000000000000000000000000000000000000000000000000000001\n");
  ASSERT_TRUE(m.Ok()) << m.Err().Text();
  EXPECT_EQ(AddressText(m->GetAddress()), "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf");
}

TEST(DevValidatorProof, BadKeysAreRefusedWithoutShowingThem) {
  // There are two separate refusals. Text of the wrong length or with a non-hexadecimal digit
  // fails on its form. Zero and the group order have the right form but lie outside the valid
  // range, which runs from 1 to the order minus 1.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "the key is not 64 hexadecimal digits"},
      {"abcd", "the key is not 64 hexadecimal digits"},
      {"zz00000000000000000000000000000000000000000000000000000000000001", "the key is not 64 hexadecimal digits"},
      {"000000000000000000000000000000000000000000000000000000000000000001", "the key is not 64 hexadecimal digits"},
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "the key is not a valid secp256k1 private key"},
      // The group order itself.
      {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141",
       "the key is not a valid secp256k1 private key"},
  };
  for (const auto& c : cases) {
    auto m = devval::Minter::FromHex(c.text);
    ASSERT_FALSE(m.Ok()) << c.text;
    // The whole text is compared, so a message that quoted any part of the key would fail here.
    EXPECT_EQ(m.Err().Text(), c.error);
  }
}

TEST(DevValidatorProof, KeyFile) {
  const std::string path = ::testing::TempDir() + "devval_key_test";
  {
    std::ofstream out(path);
    out << "0000000000000000000000000000000000000000000000000000000000000001\n";
  }
  auto m = devval::Minter::FromFile(path);
  // The stream was closed by the end of its block, so the key had reached the file before it was
  // read. Removing the file ahead of the assertion leaves nothing behind on failure, and the same
  // path then serves as the missing file below.
  std::remove(path.c_str());
  ASSERT_TRUE(m.Ok()) << m.Err().Text();
  EXPECT_EQ(AddressText(m->GetAddress()), "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf");
  auto missing = devval::Minter::FromFile(path);
  ASSERT_FALSE(missing.Ok());
  EXPECT_NE(missing.Err().Text().find("open key file"), std::string::npos);
}

TEST(DevValidatorRPC, RequestsThatGetAnError) {
  devval::Validator v(NewMinter(), devval::Settings{});
  // The first three wallets have 39 digits, 41 digits and a "g". The fourth lacks 0x but has two
  // more digits, so it is 42 characters long like a good address and a length check alone would
  // let it pass.
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {Request("0x5aaeb6053f3e94c9b9a09f33669435e7ef1beae"), "invalid wallet address"},
      {Request("0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaedd"), "invalid wallet address"},
      {Request("0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaeg"), "invalid wallet address"},
      {Request("5aaeb6053f3e94c9b9a09f33669435e7ef1beaed00"), "invalid wallet address"},
      {R"({"id":1,"jsonrpc":"2.0","method":"claim","params":{}})", "invalid wallet address"},
      {R"({"id":1,"jsonrpc":"2.0","method":"claim","params":{"walletAddr":5}})", "invalid wallet address"},
      {R"({"id":1,"jsonrpc":"2.0","method":"mint","params":{}})", "method not found: mint"},
      {R"([1,2])", "invalid request: not a JSON object"},
      {"", "parse error: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    const devval::Answer a = v.Handle(c.body);
    auto parsed = json::Parse(a.body);
    // Even the answer to an empty or unreadable body must itself be valid JSON. Its "error" is a
    // plain string, and "result" is absent altogether rather than null.
    ASSERT_TRUE(parsed.Ok()) << a.body;
    const json::Value* error = Get(*parsed, "error");
    ASSERT_NE(error, nullptr) << a.body;
    EXPECT_EQ(error->text, c.error) << c.body;
    EXPECT_EQ(Get(*parsed, "result"), nullptr);
  }
  // None of them used up a claim id.
  common::Check c;
  ASSERT_FALSE(c.DecodeFromString(ReadGrant(v.Handle(Request(kWallet))).data));
  EXPECT_EQ(c.Id, 1u);
}

TEST(DevValidatorRPC, Faults) {
  // With the default of 1 each claim is faulty, so a single request is enough. Each block below
  // makes its own validator, so the claim count starts afresh.
  const auto with = [](devval::Fault f, uint32_t every = 1) {
    devval::Settings s;
    s.fault = f;
    s.fault_every = every;
    return s;
  };
  {
    devval::Validator v(NewMinter(), with(devval::Fault::Error));
    const devval::Answer a = v.Handle(Request(kWallet));
    EXPECT_EQ(a.status, 500);
    EXPECT_NE(a.body.find(R"("error":"dev validator: injected fault")"), std::string::npos) << a.body;
  }
  {
    devval::Validator v(NewMinter(), with(devval::Fault::Html502));
    const devval::Answer a = v.Handle(Request(kWallet));
    EXPECT_EQ(a.status, 502);
    EXPECT_EQ(a.content_type, "text/html");
    EXPECT_EQ(json::Parse(a.body).Err().Text(), "invalid character '<' looking for beginning of value");
  }
  {
    devval::Validator v(NewMinter(), with(devval::Fault::Malformed));
    EXPECT_EQ(json::Parse(v.Handle(Request(kWallet)).body).Err().Text(), "unexpected end of JSON input");
  }
  {
    // The delay comes back as a number in the answer, next to a proof that still decodes.
    devval::Settings s = with(devval::Fault::Delay);
    s.delay_seconds = 12;
    devval::Validator v(NewMinter(), s);
    const devval::Answer a = v.Handle(Request(kWallet));
    EXPECT_EQ(a.delay_seconds, 12);
    common::Check c;
    EXPECT_FALSE(c.DecodeFromString(ReadGrant(a).data));
  }
  {
    // Every second claim gets a proof the node cannot decode; the others are sound.
    devval::Validator v(NewMinter(), with(devval::Fault::BrokenProof, 2));
    // With a period of 2, claims 2 and 4 are broken. Claim 3 must still carry id 3, so a broken
    // proof uses up its id like a sound one.
    for (int i = 1; i <= 4; ++i) {
      common::Check c;
      const base::Error err = c.DecodeFromString(ReadGrant(v.Handle(Request(kWallet))).data);
      if (i % 2 == 0) {
        EXPECT_EQ(err.Text(), "zlib: invalid checksum") << i;
      } else {
        EXPECT_FALSE(err) << i << ": " << err.Text();
        EXPECT_EQ(c.Id, static_cast<uint32_t>(i));
      }
    }
  }
}

TEST(DevValidatorOptions, Parse) {
  // Covers both spellings, a value as the next argument and a value after "=". A negative number
  // of seconds is valid.
  auto o = devval::ParseOptions({"--listen", "127.0.0.1:9000", "--fault=broken-proof", "--fault-every=3",
                                 "--next-claim-seconds=-1", "--amount=" + kMax.str(), "--key-file=k"});
  ASSERT_TRUE(o.Ok()) << o.Err().Text();
  EXPECT_EQ(o->listen, "127.0.0.1:9000");
  EXPECT_EQ(o->settings.fault, devval::Fault::BrokenProof);
  EXPECT_EQ(o->settings.fault_every, 3u);
  EXPECT_EQ(o->settings.next_claim_seconds, -1);
  EXPECT_EQ(o->settings.amount, kMax);
  EXPECT_EQ(o->key_file, "k");

  // The numeric cases sit just past their limits: 2^256, 2^31, -1 for an amount and 0 for the
  // fault period. "--port" without a value is reported as unknown, not as lacking a value, so the
  // name is checked first.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } bad[] = {
      {{"--fault=slow"}, "--fault: unknown fault \"slow\" (error, html502, delay, malformed, broken-proof)"},
      {{"--amount=" + kMax.str() + "0"}, "--amount: not a whole number from 0 to 2^256-1: \"" + kMax.str() + "0\""},
      {{"--amount=115792089237316195423570985008687907853269984665640564039457584007913129639936"},
       "--amount: not a whole number from 0 to 2^256-1: "
       "\"115792089237316195423570985008687907853269984665640564039457584007913129639936\""},
      {{"--amount=-1"}, "--amount: not a whole number from 0 to 2^256-1: \"-1\""},
      {{"--next-claim-seconds=2147483648"},
       "--next-claim-seconds: not a whole number from -2147483648 to 2147483647: \"2147483648\""},
      {{"--fault-every=0"}, "--fault-every: not a whole number from 1 to 4294967295: \"0\""},
      {{"--listen"}, "--listen needs a value"},
      {{"--port=1"}, "unknown option --port (see --help)"},
      {{"--port"}, "unknown option --port (see --help)"},
      {{"extra"}, "unexpected argument \"extra\""},
  };
  for (const auto& c : bad) {
    auto r = devval::ParseOptions(c.args);
    ASSERT_FALSE(r.Ok()) << c.args[0];
    EXPECT_EQ(r.Err().Text(), c.error);
  }
}

}  // namespace
