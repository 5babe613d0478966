/*
 * Builds proof texts from the inside out: MintProof fills the words of a MintCall, joins them as
 * lowercase hexadecimal and passes that to Proof, which compresses first and encodes last.
 */
#include "tests/support/proof.h"

#include "lib/base/strings.h"
#include "lib/codec/hex.h"
#include "lib/crypto/keccak.h"

namespace testing_support {

std::string Proof(std::string_view hex_text, int level) { return Base64(Zlib(hex_text, level)); }

std::string Selector(std::string_view signature) {
  const auto h = crypto::Keccak256(signature);
  return std::string(reinterpret_cast<const char*>(h.data()), 4);
}

const std::string& MintSelector() {
  static const std::string selector = Selector("mint(address,uint256,uint32,uint8,bytes)");
  return selector;
}

std::string NumWord(uint64_t n) {
  std::string w(32, '\0');
  // Runs from byte 31 down to byte 24, lowest byte first: 160 puts 0xA0 in byte 31 and leaves the
  // others zero.
  for (std::size_t i = 32; i-- > 24; n >>= 8) w[i] = static_cast<char>(n & 0xFF);
  return w;
}

// `tail` must not exceed 32 bytes, because the unsigned subtraction would wrap to a huge count.
std::string PadWord(std::string_view tail, char fill) {
  std::string w(32 - tail.size(), fill);
  w.append(tail);
  return w;
}

std::string Sig65() {
  std::string s;
  for (int i = 0; i < 65; ++i) s.push_back(static_cast<char>(i * 37 + 11));
  return s;
}

std::string MintProof(std::string_view to_text, const boost::multiprecision::uint256_t& amount, uint32_t id) {
  MintCall call;
  call.to = PadWord(codec::DecodeHexPrefix(to_text.substr(2)));
  std::string word(32, '\0');
  boost::multiprecision::uint256_t rest = amount;
  for (std::size_t i = 32; i-- > 0; rest >>= 8) word[i] = static_cast<char>(static_cast<unsigned>(rest & 0xFF));
  call.amount = word;
  call.id = NumWord(id);
  return Proof(base::HexLower(call.Bytes()));
}

}  // namespace testing_support
