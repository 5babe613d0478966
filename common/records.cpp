/*
 * Translates the records of the claim call to and from JSON. Each decoder hands json::Decoder a
 * table that pairs a key with a lambda storing into the caller's record, and the envelope decoder
 * passes its "result" on to the claim decoder. The writers emit their keys in a fixed order
 * through json::Writer and leave it to the caller where the text goes. The claim pair also serves
 * the cache file, so a change to one side has to be matched in the other.
 */
#include "common/records.h"

namespace common {

void DecodeClaimResponse(json::Decoder& decoder, const json::Value& value, ClaimResponse& out) {
  // The lambdas hold `out` by reference and are the only code here that assigns its fields.
  // Nothing clears the record first, so a reused one can keep older values; pass a fresh record
  // where that matters.
  decoder.Object(value, "ClaimResponse", "common.ClaimResponse",
           {
               {"amount", [&out](json::Decoder& d, const json::Value& v) { d.String(v, out.Amount); }},
               {"data", [&out](json::Decoder& d, const json::Value& v) { d.String(v, out.Data); }},
               {"nextClaimSeconds",
                [&out](json::Decoder& d, const json::Value& v) { d.Int32(v, out.NextClaimSeconds); }},
           });
}

// "result" and "error" are handled independently: an answer carrying both can fill both, and the
// caller has to decide which one counts.
void DecodeRPCResp(json::Decoder& decoder, const json::Value& value, RPCResp& out) {
  decoder.Object(value, "RPCResp", "common.RPCResp",
           {
               // Without a record to fill, any "result" is accepted and dropped.
               {"result",
                [&out](json::Decoder& d, const json::Value& v) {
                  if (out.Result != nullptr) DecodeClaimResponse(d, v, *out.Result);
                }},
               {"error", [&out](json::Decoder& d, const json::Value& v) { d.String(v, out.Error); }},
           });
}

void WriteClaimRequest(json::Writer& w, const ClaimRequest& r) {
  w.BeginObject();
  w.Key("walletAddr");
  w.String(r.WalletAddr);
  w.EndObject();
}

void WriteClaimResponse(json::Writer& w, const ClaimResponse& r) {
  w.BeginObject();
  if (!r.Amount.empty()) {
    w.Key("amount");
    w.String(r.Amount);
  }
  if (!r.Data.empty()) {
    w.Key("data");
    w.String(r.Data);
  }
  // Only zero is left out, so a negative value is still written. Zero is also the field's default,
  // so a fresh record reads back the same without the key.
  if (r.NextClaimSeconds != 0) {
    w.Key("nextClaimSeconds");
    w.Int(r.NextClaimSeconds);
  }
  w.EndObject();
}

}  // namespace common
