#pragma once

#include <string_view>

#include "lib/base/error.h"

namespace common {

// "invalid wallet address"
extern const base::Error ErrInvalidWalletAddress;

// True exactly when the whole text is "0x" and 40 hexadecimal digits.
bool VerifyWalletAddress(std::string_view address);

}  // namespace common
