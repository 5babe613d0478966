// DecodeFromString on a typical proof (a 65-byte signature) beside its floor:
// Base64, inflating and hexadecimal decoding of the same proof alone, which
// any decoder has to do. The rest (the ABI arguments, the EIP-55 text) should
// cost at most half as much again.
#include <benchmark/benchmark.h>

#include <string>

#include "common/check.h"
#include "lib/base/strings.h"
#include "lib/codec/base64.h"
#include "lib/codec/hex.h"
#include "lib/codec/zlib_reader.h"
#include "tests/support/proof.h"

namespace {

using testing_support::NumWord;

// A mint call as a validator sends it: real-looking address, amount and a
// 65-byte signature of varied bytes, compressed at zlib's default level.
std::string TypicalProof() {
  std::string to(12, '\0');
  for (int i = 0; i < 20; ++i) to.push_back(static_cast<char>(0x5A + i * 29));
  const std::string sig = testing_support::Sig65();
  const std::string call = std::string("\x8b\x2c\x31\x6a") + to + NumWord(1500000000000000000ULL) + NumWord(4242) +
                           NumWord(1) + NumWord(160) + NumWord(65) + sig + std::string(31, '\0');
  return testing_support::Proof(base::HexLower(call));
}

const std::string kProof = TypicalProof();

void BM_DecodeFromString(benchmark::State& state) {
  for (auto _ : state) {
    common::Check check;
    const base::Error err = check.DecodeFromString(kProof);
    if (err) state.SkipWithError(err.Text().c_str());
    benchmark::DoNotOptimize(check);
  }
  state.SetLabel(std::to_string(kProof.size()) + "-byte proof");
}
BENCHMARK(BM_DecodeFromString);

void BM_Floor_Base64InflateHex(benchmark::State& state) {
  for (auto _ : state) {
    auto bytes = codec::DecodeBase64(kProof);
    auto text = codec::InflateZlib(*bytes, common::kMaxInflatedProof);
    if (!text) state.SkipWithError(text.Err().Text().c_str());
    std::string packed = codec::DecodeHexPrefix(*text);
    benchmark::DoNotOptimize(packed);
  }
}
BENCHMARK(BM_Floor_Base64InflateHex);

}  // namespace
