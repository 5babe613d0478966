#include "lib/codec/percent.h"

#include <cstddef>

#include "lib/base/strings.h"

namespace codec {
namespace {

// Decodes `text` into `out`. Without `bad` a "%" that begins no escape is
// copied as it is; with it decoding stops at the first such "%" and `*bad`
// is its offset (npos when every "%" began an escape).
void Decode(std::string_view text, std::string& out, std::size_t* bad) {
  if (bad != nullptr) *bad = std::string_view::npos;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (IsPercentEscape(text, i)) {
      out.push_back(static_cast<char>(base::HexDigitValue(text[i + 1]) * 16 + base::HexDigitValue(text[i + 2])));
      i += 2;
    } else if (bad == nullptr) {
      out.push_back('%');
    } else {
      *bad = i;
      return;
    }
  }
}

}  // namespace

bool IsPercentEscape(std::string_view text, std::size_t i) {
  return i + 2 < text.size() && text[i] == '%' && base::HexDigitValue(text[i + 1]) >= 0 &&
         base::HexDigitValue(text[i + 2]) >= 0;
}

base::Result<std::string> PercentDecode(std::string_view text) {
  std::string out;
  std::size_t bad = 0;
  Decode(text, out, &bad);
  if (bad != std::string_view::npos) {
    std::string quoted(text.substr(bad, 3));
    return base::Error(std::string("invalid URL escape \"").append(quoted).append("\""));
  }
  return out;
}

std::string PercentDecodeLenient(std::string_view text) {
  std::string out;
  Decode(text, out, nullptr);
  return out;
}

}  // namespace codec
