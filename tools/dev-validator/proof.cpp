/*
 * Builds the byte strings behind a granted claim: the digest to sign, the ABI-encoded call that
 * carries the signature, and the text form of that call. ClaimDigest and EncodeMint take the same
 * four values but lay them out in different widths. Nothing here keeps state.
 */
#include "tools/dev-validator/proof.h"

#include "lib/base/strings.h"
#include "lib/codec/base64.h"
#include "lib/codec/hex.h"
#include "lib/codec/zlib_writer.h"

namespace devval {
namespace {

constexpr size_t kWord = 32;

void AppendWord(std::string& out, const std::array<uint8_t, 32>& word) {
  out.append(reinterpret_cast<const char*>(word.data()), word.size());
}

}  // namespace

std::array<uint8_t, 32> Word(const Uint256& value) {
  std::array<uint8_t, 32> out{};
  Uint256 v = value;
  // Filled from the end, as the lowest byte goes last: 258 gives out[31] = 2 and out[30] = 1. The
  // test runs before the decrement, so the unsigned i stops cleanly after 0.
  for (size_t i = out.size(); i-- > 0;) {
    out[i] = static_cast<uint8_t>(v & 0xFF);
    v >>= 8;
  }
  return out;
}

std::array<uint8_t, 4> MintSelector() {
  const crypto::Hash256 h = crypto::Keccak256(kMintSignature);
  return {h[0], h[1], h[2], h[3]};
}

crypto::Hash256 ClaimDigest(const Address& to, const Uint256& amount, uint32_t id, uint8_t version) {
  std::string packed(to.begin(), to.end());
  AppendWord(packed, Word(amount));
  // The id takes four bytes here, not a 32-byte word: 258 becomes 00 00 01 02.
  for (int shift = 24; shift >= 0; shift -= 8) packed.push_back(static_cast<char>((id >> shift) & 0xFF));
  packed.push_back(static_cast<char>(version));
  return crypto::Keccak256(packed);
}

std::string EncodeMint(const MintArgs& args) {
  std::string out;
  const auto selector = MintSelector();
  out.append(reinterpret_cast<const char*>(selector.data()), selector.size());
  // Address: twelve zero bytes, then the twenty.
  out.append(kWord - args.to.size(), '\0');
  out.append(args.to.begin(), args.to.end());
  AppendWord(out, Word(args.amount));
  AppendWord(out, Word(args.id));
  AppendWord(out, Word(args.version));
  // sig is the one dynamic argument: its head word is the offset of its
  // length word, counted from the start of the arguments (behind five heads).
  AppendWord(out, Word(5 * kWord));
  AppendWord(out, Word(args.sig.size()));
  out.append(args.sig);
  // A 65-byte sig leaves 1, so 31 zeros bring it to 96 bytes; an exact multiple gets none.
  const size_t rest = args.sig.size() % kWord;
  if (rest != 0) out.append(kWord - rest, '\0');
  return out;
}

std::string PackProof(std::string_view call) { return codec::EncodeBase64(codec::CompressZlib(base::HexLower(call))); }

base::Result<Address> ParseAddress(std::string_view text) {
  // The length is tested first so that text[0] and text[1] exist.
  if (text.size() != 42 || text[0] != '0' || text[1] != 'x') {
    return base::Error("invalid wallet address");
  }
  const std::string bytes = codec::DecodeHexPrefix(text.substr(2));
  // The loop below reads bytes[0] to bytes[19].
  if (bytes.size() != 20) return base::Error("invalid wallet address");
  Address out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(bytes[i]);
  return out;
}

}  // namespace devval
