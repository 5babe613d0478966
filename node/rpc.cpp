#include <chrono>
#include <utility>

#include "lib/json/json.h"
#include "node/http_post.h"
#include "node/node.h"

namespace node {

namespace {
constexpr auto kCallLimit = std::chrono::seconds(10);
}

base::Error Node::RPCCall(const std::string& rpc_addr, const std::string& method, const common::ClaimRequest& params,
                          common::ClaimResponse& result) {
  // The envelope's members in the byte order of their names; "id" is fixed.
  json::Writer w;
  w.BeginObject();
  w.Key("id");
  w.String("trevo-client");
  w.Key("jsonrpc");
  w.String("2.0");
  w.Key("method");
  w.String(method);
  w.Key("params");
  common::WriteClaimRequest(w, params);
  w.EndObject();

  auto body = httpPost(rpc_addr, w.Text(), kCallLimit);
  if (!body) return body.Err();

  common::RPCResp resp;
  resp.Result = &result;
  // Decoding comes first: a wrong type fails the call even beside an "error".
  base::Error err =
      json::Unmarshal(*body, [&](json::Decoder& d, const json::Value& v) { common::DecodeRPCResp(d, v, resp); });
  if (err) return err;
  if (!resp.Error.empty()) return base::Error(std::move(resp.Error));
  return {};
}

base::Result<common::ClaimResponse> Node::Claim(const std::string& rpc_addr, const std::string& wallet_addr) {
  common::ClaimRequest request{wallet_addr};
  common::ClaimResponse response;
  if (base::Error err = RPCCall(rpc_addr, "claim", request, response)) return err;
  return response;
}

}  // namespace node
