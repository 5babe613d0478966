// The minter key: a secp256k1 private key that signs claims. The key itself
// is never printed, logged or handed out; only its address is.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/crypto/keccak.h"
#include "tools/dev-validator/proof.h"

namespace devval {

class Minter {
 public:
  // A fresh random key from the kernel's random source.
  static base::Result<Minter> Generate();
  // A key from text: 64 hexadecimal digits, "0x" in front allowed, blanks and
  // line breaks around it ignored.
  static base::Result<Minter> FromHex(std::string_view text);
  // FromHex over the content of a file.
  static base::Result<Minter> FromFile(const std::string& path);

  Minter(Minter&&) noexcept;
  Minter& operator=(Minter&&) noexcept;
  ~Minter();

  // The Ethereum address of the key (the last 20 bytes of the Keccak-256 of
  // the uncompressed public key without its 0x04 prefix).
  const Address& GetAddress() const { return address_; }

  // r || s || v (65 bytes), v = 27 + recovery id, over a 32-byte digest.
  base::Result<std::string> Sign(const crypto::Hash256& digest) const;

 private:
  struct Impl;
  explicit Minter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  Address address_{};
};

// The address whose key made `sig` (65 bytes, v 27 or 28) over `digest`.
base::Result<Address> RecoverSigner(const crypto::Hash256& digest, std::string_view sig);

}  // namespace devval
