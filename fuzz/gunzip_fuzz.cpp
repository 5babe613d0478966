// Fuzzes the reader of gzip-encoded validator answers. The first input byte
// picks how the rest is cut into pieces, as a network would deliver it; the
// result must not depend on the cuts: the same bytes out, or the same error.
// Bytes out never pass the bound.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/codec/gunzip_stream.h"

namespace {

constexpr std::size_t kBound = 1 << 20;

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "gunzip_fuzz: %s\n", what);
    std::abort();
  }
}

struct Outcome {
  std::string out, error;
};

Outcome Decode(std::string_view in, std::size_t piece) {
  codec::GunzipStream g(kBound);
  Outcome o;
  base::Error err;
  for (std::size_t at = 0; at < in.size() && !err; at += piece) err = g.Feed(in.substr(at, piece), o.out);
  if (!err) err = g.Finish();
  o.error = err.Text();
  Require(o.out.size() <= kBound, "more bytes out than the bound");
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  const Outcome whole = Decode(in, in.size() + 1);
  const Outcome cut = Decode(in, piece);
  Require(whole.error == cut.error, "the error depends on how the input is cut");
  // After an error, how much was already given out may differ with the cuts.
  if (whole.error.empty()) Require(whole.out == cut.out, "the bytes out depend on how the input is cut");
  return 0;
}
