// The JSON records of the claim call, shared by the client, the cache and the
// status answer.
#pragma once

#include <cstdint>
#include <string>

#include "lib/base/error.h"
#include "lib/json/json.h"

namespace common {

// The params of method "claim".
struct ClaimRequest {
  std::string WalletAddr;  // "walletAddr", always written
};

// The result of method "claim"; also the content of the cache file.
struct ClaimResponse {
  std::string Amount;            // "amount", left out when empty
  std::string Data;              // "data", left out when empty
  int32_t NextClaimSeconds = 0;  // "nextClaimSeconds", left out when 0

  bool operator==(const ClaimResponse&) const = default;
};

// The envelope of an answer. Result refers to the caller's record, so the
// answer's "result" is decoded straight into it.
struct RPCResp {
  ClaimResponse* Result = nullptr;  // "result"
  std::string Error;                // "error"
};

void DecodeClaimResponse(json::Decoder& d, const json::Value& v, ClaimResponse& out);
void DecodeRPCResp(json::Decoder& d, const json::Value& v, RPCResp& out);
void WriteClaimRequest(json::Writer& w, const ClaimRequest& r);
void WriteClaimResponse(json::Writer& w, const ClaimResponse& r);

}  // namespace common
