#include "common/check.h"

#include <utility>

#include "lib/abi/abi.h"
#include "lib/abi/unpack.h"
#include "lib/codec/base64.h"
#include "lib/codec/hex.h"
#include "lib/codec/zlib_reader.h"
#include "lib/crypto/eip55.h"

namespace common {
namespace {

constexpr size_t kSelectorSize = 4;

// The inputs of "mint" from the built-in description. The description is a
// constant, so it is parsed once per process; the result (or the parse
// error) is shared read-only by every call.
struct MintInputs {
  base::Error error;
  std::vector<ethabi::Argument> inputs;
};

MintInputs LoadMintInputs() {
  MintInputs out;
  auto parsed = ethabi::ParseJSON(claimContractABI);
  if (!parsed) {
    out.error = parsed.Err();
    return out;
  }
  const ethabi::Method* mint = parsed->FindMethod("mint");
  if (mint == nullptr) {
    out.error = base::Error("abi: method mint not found in the claim contract description");
    return out;
  }
  // The record below is filled by position, so the shape is checked here.
  static constexpr ethabi::Kind kShape[] = {ethabi::Kind::Address, ethabi::Kind::Uint, ethabi::Kind::Uint, ethabi::Kind::Uint,
                                         ethabi::Kind::Bytes};
  static constexpr unsigned kBits[] = {0, 256, 32, 8, 0};
  bool fits = mint->inputs.size() == std::size(kShape);
  for (size_t i = 0; fits && i < mint->inputs.size(); ++i) {
    fits = mint->inputs[i].type.kind == kShape[i] && mint->inputs[i].type.bits == kBits[i];
  }
  if (!fits) {
    out.error = base::Error("abi: method mint of the claim contract description has unexpected inputs");
    return out;
  }
  out.inputs = mint->inputs;
  return out;
}

const MintInputs& Mint() {
  static const MintInputs mint = LoadMintInputs();
  return mint;
}

}  // namespace

base::Error Check::DecodeFromString(std::string_view proof) {
  auto compressed = codec::DecodeBase64(proof);
  if (!compressed) return compressed.Err();
  auto text = codec::InflateZlib(*compressed, kMaxInflatedProof);
  if (!text) return text.Err();

  // From here on Packed stays set even when a later step fails.
  Packed = codec::DecodeHexPrefix(*text);

  const MintInputs& mint = Mint();
  if (mint.error) return mint.error;
  if (Packed.size() < kSelectorSize) {
    return base::Error("claim proof too short: " + std::to_string(Packed.size()) +
                       " bytes, no room for the 4-byte function selector");
  }
  // The selector is not compared with mint's: any call decodes as mint.
  auto values = ethabi::Unpack(mint.inputs, std::string_view(Packed).substr(kSelectorSize));
  if (!values) return values.Err();

  std::vector<ethabi::Value>& v = *values;
  To = crypto::ChecksumAddress(v[0].bytes);
  Amount = v[1].number;
  Id = static_cast<uint32_t>(v[2].number);
  SigVersion = static_cast<uint8_t>(v[3].number);
  Sig = std::move(v[4].bytes);
  return {};
}

}  // namespace common
