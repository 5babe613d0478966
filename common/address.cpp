#include "common/address.h"

namespace common {

const base::Error ErrInvalidWalletAddress("invalid wallet address");

// The whole text must be "0x" and 40 hexadecimal digits: nothing before,
// nothing after, not even a newline.
bool VerifyWalletAddress(std::string_view address) {
  if (address.size() != 42 || address[0] != '0' || address[1] != 'x') return false;
  for (char c : address.substr(2)) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace common
