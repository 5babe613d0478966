#include <chrono>
#include <utility>

#include "lib/json/json.h"
#include "node/http_post.h"
#include "node/node.h"

namespace node {

namespace {
constexpr auto kCallLimit = std::chrono::seconds(10);
}

ClaimOutcome Node::RPCCall(http::Client& client, const std::string& rpc_addr, const std::string& method,
                           const common::ClaimRequest& params) {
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

  PostOutcome post = httpPost(client, rpc_addr, w.Text(), kCallLimit);
  if (!post.body) return {post.body.Err(), post.answered};

  // From here on an answer came: its failures have a round trip.
  common::ClaimResponse result;
  common::RPCResp resp;
  resp.Result = &result;
  // Decoding comes first: a wrong type fails the call even beside an "error".
  base::Error err =
      json::Unmarshal(*post.body, [&](json::Decoder& d, const json::Value& v) { common::DecodeRPCResp(d, v, resp); });
  if (err) return {std::move(err), true};
  if (!resp.Error.empty()) return {base::Error(std::move(resp.Error)), true};
  return {std::move(result), true};
}

ClaimOutcome Node::Claim(http::Client& client, const std::string& rpc_addr, const std::string& wallet_addr) {
  return RPCCall(client, rpc_addr, "claim", common::ClaimRequest{wallet_addr});
}

}  // namespace node
