// What the ledger keeps of one claim, and exact sums of decimal amounts.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

#include "common/check.h"
#include "lib/base/strings.h"
#include "lib/base/utf8.h"
#include "lib/crypto/keccak.h"
#include "node/budgets.h"
#include "node/ledger/ledger.h"

namespace node {

std::optional<Uint256> ParseAmount(std::string_view text) {
  if (text.empty() || text.size() > 200) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Leading zeros say nothing and must not count against the 78 digits.
  std::size_t first = text.find_first_not_of('0');
  if (first == std::string_view::npos) return Uint256(0);
  std::string_view digits = text.substr(first);
  if (digits.size() > 78) return std::nullopt;
  boost::multiprecision::uint512_t v = 0;
  for (char c : digits) v = v * 10 + static_cast<unsigned>(c - '0');
  if (v > boost::multiprecision::uint512_t(std::numeric_limits<Uint256>::max())) return std::nullopt;
  return static_cast<Uint256>(v);
}

void DecimalSum::Add(std::string_view decimal) {
  if (decimal.empty()) return;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(decimal.data(), decimal.data() + decimal.size(), v);
  if (ec == std::errc() && end == decimal.data() + decimal.size()) {
    if (small_ > std::numeric_limits<uint64_t>::max() - v) {
      big_ += small_;
      small_ = 0;
    }
    small_ += v;
    return;
  }
  if (auto big = ParseAmount(decimal)) big_ += BigSum(*big);
}

void DecimalSum::Add(const DecimalSum& other) {
  big_ += other.big_;
  if (small_ > std::numeric_limits<uint64_t>::max() - other.small_) {
    big_ += small_;
    small_ = 0;
  }
  small_ += other.small_;
}

// g++ 12 at -O3 misreads cpp_int's growing of its limbs, once inlined here,
// as copies past a 32-byte object (the sum is a cpp_int of any length).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
void DecimalSum::AddTotal(std::string_view decimal) {
  if (decimal.empty() || decimal.size() > 4096) return;
  for (char c : decimal) {
    if (c < '0' || c > '9') return;
  }
  if (decimal.size() <= 19) {
    Add(decimal);
    return;
  }
  // Read in pieces of up to 19 digits, each of which fits 64 bits: cpp_int's
  // text constructor would take a leading zero for octal.
  BigSum value;
  for (std::size_t i = 0; i < decimal.size();) {
    const std::size_t n = std::min<std::size_t>(19, decimal.size() - i);
    uint64_t piece = 0, scale = 1;
    for (std::size_t j = 0; j < n; ++j) {
      piece = piece * 10 + static_cast<uint64_t>(decimal[i + j] - '0');
      scale *= 10;
    }
    value *= scale;
    value += piece;
    i += n;
  }
  big_ += value;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

std::string ProofDigest(std::string_view proof) {
  const crypto::Hash256 digest = crypto::Sha3_256(proof);
  return base::HexLower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// The texts the validator sent are kept only within their budgets. A claim
// over one is still kept and counted, as unchecked: its amount is not summed
// (no amount is that long), and its proof is kept as its digest, which still
// tells a second copy of it apart.
LedgerEntry MakeLedgerEntry(int64_t time, const common::ClaimResponse& response, std::string_view beneficiary) {
  LedgerEntry e;
  e.time = time;
  std::vector<std::string> reasons;
  const bool amount_kept = response.Amount.size() <= kMaxStoredAmount;
  if (amount_kept) {
    e.amount = response.Amount;
  } else {
    reasons.push_back("amount too large: " + std::to_string(response.Amount.size()) + " bytes");
  }
  if (!response.Data.empty()) e.digest = ProofDigest(response.Data);
  if (response.Data.empty()) {
    reasons.push_back("no proof");
  } else if (response.Data.size() > kMaxStoredProof) {
    e.proof = "sha3-256:" + e.digest;
    reasons.push_back("proof too large: " + std::to_string(response.Data.size()) + " bytes");
  } else {
    e.proof = response.Data;
    common::Check check;
    if (base::Error err = check.DecodeFromString(response.Data)) {
      reasons.push_back("proof does not decode: " + err.Text());
    } else {
      e.id = check.Id;
      e.recipient = check.To;
      e.proofAmount = check.Amount->str();
      std::optional<Uint256> sent = ParseAmount(response.Amount);
      if (amount_kept && (!sent || *sent != *check.Amount)) {
        reasons.push_back("amount differs from proof: " + response.Amount + " vs " + e.proofAmount);
      }
      if (!base::EqualFoldASCII(check.To, beneficiary)) reasons.push_back("proof pays " + check.To);
    }
  }
  e.checked = reasons.empty();
  for (const std::string& r : reasons) e.reason += (e.reason.empty() ? "" : "; ") + r;
  // Every part above is short but a decoder's message, which is cut with the rest.
  e.reason = base::Abbreviate(e.reason, kMaxErrorText);
  return e;
}

}  // namespace node
