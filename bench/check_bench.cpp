// DecodeFromString on a typical proof (a 65-byte signature) beside its floor:
// Base64, inflating and hexadecimal decoding of the same proof alone, which
// any decoder has to do. The rest (the ABI arguments, the EIP-55 text) should
// cost at most half as much again.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <string>

#include "common/check.h"
#include "lib/base/strings.h"
#include "lib/codec/base64.h"
#include "lib/codec/hex.h"
#include "lib/codec/zlib_reader.h"

namespace {

std::string Word(uint64_t n) {
  std::string w(32, '\0');
  for (int i = 31; i >= 24; --i, n >>= 8) w[i] = static_cast<char>(n & 0xFF);
  return w;
}

std::string Base64(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// A mint call as a validator sends it: real-looking address, amount and a
// 65-byte signature of varied bytes, compressed at zlib's default level.
std::string TypicalProof() {
  std::string to(12, '\0');
  for (int i = 0; i < 20; ++i) to.push_back(static_cast<char>(0x5A + i * 29));
  std::string sig;
  for (int i = 0; i < 65; ++i) sig.push_back(static_cast<char>(i * 37 + 11));
  const std::string call = std::string("\x8b\x2c\x31\x6a") + to + Word(1500000000000000000ULL) + Word(4242) +
                           Word(1) + Word(160) + Word(65) + sig + std::string(31, '\0');
  const std::string hex = base::HexLower(call);
  uLongf len = compressBound(static_cast<uLong>(hex.size()));
  std::string z(len, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(hex.data()),
            static_cast<uLong>(hex.size()), Z_DEFAULT_COMPRESSION);
  z.resize(len);
  return Base64(z);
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
