#include "tools/dev-validator/minter.h"

#include <secp256k1.h>
#include <secp256k1_recovery.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lib/base/strings.h"
#include "lib/codec/hex.h"

namespace devval {
namespace {

// One context for the process, randomised once against side channels. It is
// only read after creation, which libsecp256k1 allows from several threads.
secp256k1_context* Context() {
  static secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    unsigned char seed[32];
    // Randomising only hardens against side channels; signing is correct
    // without it, so a failure here is not fatal.
    if (getrandom(seed, sizeof seed, 0) == static_cast<ssize_t>(sizeof seed)) {
      const int randomized = secp256k1_context_randomize(c, seed);
      static_cast<void>(randomized);
    }
    return c;
  }();
  return ctx;
}

// Writing zeros through a volatile pointer keeps the compiler from dropping
// the wipe of a buffer that is about to die.
void Wipe(void* p, size_t n) {
  auto* v = static_cast<volatile unsigned char*>(p);
  while (n-- > 0) *v++ = 0;
}

Address AddressOf(const secp256k1_pubkey& pub) {
  unsigned char raw[65];
  size_t len = sizeof raw;
  secp256k1_ec_pubkey_serialize(Context(), raw, &len, &pub, SECP256K1_EC_UNCOMPRESSED);
  const crypto::Hash256 h = crypto::Keccak256(std::string_view(reinterpret_cast<const char*>(raw + 1), 64));
  Address out{};
  std::memcpy(out.data(), h.data() + 12, out.size());
  return out;
}

}  // namespace

struct Minter::Impl {
  unsigned char key[32];
  ~Impl() { Wipe(key, sizeof key); }
};

Minter::Minter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  secp256k1_pubkey pub;
  // The key was checked before construction, so this cannot fail.
  if (secp256k1_ec_pubkey_create(Context(), &pub, impl_->key) == 1) address_ = AddressOf(pub);
}
Minter::Minter(Minter&&) noexcept = default;
Minter& Minter::operator=(Minter&&) noexcept = default;
Minter::~Minter() = default;

base::Result<Minter> Minter::Generate() {
  auto impl = std::make_unique<Impl>();
  // A random 32-byte string is a valid key with overwhelming probability;
  // the loop covers zero and values at or above the group order.
  for (int tries = 0; tries < 16; ++tries) {
    if (getrandom(impl->key, sizeof impl->key, 0) != static_cast<ssize_t>(sizeof impl->key)) {
      return base::Error(std::string("read random bytes: ") + std::strerror(errno));
    }
    if (secp256k1_ec_seckey_verify(Context(), impl->key) == 1) return Minter(std::move(impl));
  }
  return base::Error("could not generate a valid secp256k1 key");
}

base::Result<Minter> Minter::FromHex(std::string_view text) {
  text = base::TrimSpace(text);
  if (base::StartsWith(text, "0x") || base::StartsWith(text, "0X")) text.remove_prefix(2);
  std::string bytes = codec::DecodeHexPrefix(text);
  const bool whole = text.size() == 64 && bytes.size() == 32;
  auto impl = std::make_unique<Impl>();
  if (whole) std::memcpy(impl->key, bytes.data(), sizeof impl->key);
  Wipe(bytes.data(), bytes.size());
  if (!whole) return base::Error("the key is not 64 hexadecimal digits");
  if (secp256k1_ec_seckey_verify(Context(), impl->key) != 1) {
    return base::Error("the key is not a valid secp256k1 private key");
  }
  return Minter(std::move(impl));
}

base::Result<Minter> Minter::FromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error("open key file " + path + ": " + std::strerror(errno));
  std::ostringstream content;
  content << in.rdbuf();
  std::string text = content.str();
  auto minter = FromHex(text);
  Wipe(text.data(), text.size());
  if (!minter) return minter.Err().Wrap("key file " + path);
  return minter;
}

base::Result<std::string> Minter::Sign(const crypto::Hash256& digest) const {
  secp256k1_ecdsa_recoverable_signature sig;
  // The default nonce function is RFC 6979's, so equal claims get equal
  // signatures; the signature comes out with a low s, as Ethereum requires.
  if (secp256k1_ecdsa_sign_recoverable(Context(), &sig, digest.data(), impl_->key, nullptr, nullptr) != 1) {
    return base::Error("signing failed");
  }
  unsigned char compact[64];
  int recid = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(Context(), compact, &recid, &sig);
  std::string out(reinterpret_cast<const char*>(compact), sizeof compact);
  out.push_back(static_cast<char>(27 + recid));
  return out;
}

base::Result<Address> RecoverSigner(const crypto::Hash256& digest, std::string_view sig) {
  if (sig.size() != 65) return base::Error("signature is not 65 bytes");
  const int v = static_cast<uint8_t>(sig[64]);
  if (v != 27 && v != 28) return base::Error("signature v is not 27 or 28");
  secp256k1_ecdsa_recoverable_signature rsig;
  if (secp256k1_ecdsa_recoverable_signature_parse_compact(
          Context(), &rsig, reinterpret_cast<const unsigned char*>(sig.data()), v - 27) != 1) {
    return base::Error("signature does not parse");
  }
  secp256k1_pubkey pub;
  if (secp256k1_ecdsa_recover(Context(), &pub, &rsig, digest.data()) != 1) {
    return base::Error("signature does not recover to a key");
  }
  return AddressOf(pub);
}

}  // namespace devval
