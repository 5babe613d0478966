// Fuzzes DecodeFromString. The first byte picks the layer that the rest of
// the input stands for, so that mutations reach the inner layers too instead
// of dying in Base64 or zlib:
//   0: the proof text itself;
//   1: the inflated (hexadecimal) text, wrapped here in zlib and Base64;
//   2: the call bytes, written here as hexadecimal and then wrapped.
// Beyond "no crash, no sanitizer report", it checks what every result must
// satisfy.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/check.h"
#include "lib/base/strings.h"
#include "tests/support/proof.h"

namespace {

// The text wrapped the way a proof is: zlib, then Base64.
std::string Wrap(std::string_view text) { return testing_support::Proof(text); }

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check_fuzz: %s\n", what);
    std::abort();
  }
}

bool StartsWith(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string proof;
  switch (data[0] % 3) {
    case 0: proof = std::string(rest); break;
    case 1: proof = Wrap(rest); break;
    default: proof = Wrap(base::HexLower(rest)); break;
  }

  common::Check check;
  const base::Error err = check.DecodeFromString(proof);
  if (err) {
    Require(!err.Text().empty(), "an error without text");
    Require(!check.Amount && check.To.empty() && check.Sig.empty() && check.Id == 0 && check.SigVersion == 0,
            "a failed decode set a field other than Packed");
    const std::string& t = err.Text();
    const bool early = StartsWith(t, "illegal base64 data at input byte ") || t == "unexpected EOF" ||
                       StartsWith(t, "zlib: ") || StartsWith(t, "flate: corrupt input before offset ");
    if (early) Require(check.Packed.empty(), "a Base64 or zlib failure set Packed");
    if (data[0] % 3 == 2 && rest.size() <= common::kMaxInflatedProof / 2) {
      Require(!early, "a well-formed wrapping failed to unwrap");
      Require(check.Packed == rest, "Packed differs from the call bytes");
    }
    return 0;
  }

  // A success: a selector and five head words at least. The sig's offset may
  // point anywhere, even into the head, so the sig is only known to be some
  // run of the call's bytes.
  Require(check.Amount.has_value(), "success without an amount");
  Require(check.To.size() == 42 && StartsWith(check.To, "0x"), "To is not 0x and 40 digits");
  Require(check.Packed.size() >= 4 + 5 * 32, "Packed too short for its head");
  Require(check.Packed.find(check.Sig, 4) != std::string::npos, "Sig is not part of the call");
  Require(check.SigVersion == static_cast<uint8_t>(check.Packed[4 + 4 * 32 - 1]), "version is not the last byte");
  Require(base::ToLowerASCII(check.To.substr(2)) == base::HexLower(std::string_view(check.Packed).substr(16, 20)),
          "To is not the last 20 bytes of the first word");
  if (data[0] % 3 == 2) Require(check.Packed == rest, "Packed differs from the call bytes");
  return 0;
}
