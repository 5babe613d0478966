// Fuzzes the JSON reader and writer with the records the node reads from
// outside (the validator's answer, the cache file). Beyond "no crash, no
// sanitizer report" it checks what must hold for every input:
// - Unmarshal fails with the syntax error exactly when Parse does;
// - Unmarshal, which reads from the text and skips members no field names,
//   sets the same fields and reports the same error as the decoder run over
//   the whole parsed tree;
// - a parsed tree written out (compact and indented) parses again to the
//   same tree;
// - a decoded ClaimResponse written out reads back as the same record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/records.h"
#include "lib/json/json.h"

namespace {

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "json_fuzz: %s\n", what);
    std::abort();
  }
}

void WriteValue(json::Writer& w, const json::Value& v) {
  switch (v.kind) {
    case json::Kind::Null: w.Null(); break;
    case json::Kind::Bool: w.Bool(v.boolean); break;
    case json::Kind::Number: w.Number(v.text); break;
    case json::Kind::String: w.String(v.text); break;
    case json::Kind::Array:
      w.BeginArray();
      for (const auto& item : v.items) WriteValue(w, item);
      w.EndArray();
      break;
    case json::Kind::Object:
      w.BeginObject();
      for (const auto& [key, value] : v.members) {
        w.Key(key);
        WriteValue(w, value);
      }
      w.EndObject();
      break;
  }
}

bool Same(const json::Value& a, const json::Value& b) {
  if (a.kind != b.kind || a.boolean != b.boolean || a.text != b.text) return false;
  if (a.items.size() != b.items.size() || a.members.size() != b.members.size()) return false;
  for (size_t i = 0; i < a.items.size(); ++i) {
    if (!Same(a.items[i], b.items[i])) return false;
  }
  for (size_t i = 0; i < a.members.size(); ++i) {
    if (a.members[i].first != b.members[i].first || !Same(a.members[i].second, b.members[i].second)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = json::Parse(text);

  common::ClaimResponse result;
  common::RPCResp resp;
  resp.Result = &result;
  const base::Error answer_err = json::Unmarshal(text, [&resp](json::Decoder& d, const json::Value& v) {
    common::DecodeRPCResp(d, v, resp);
  });
  common::ClaimResponse cached;
  const base::Error cache_err = json::Unmarshal(text, [&cached](json::Decoder& d, const json::Value& v) {
    common::DecodeClaimResponse(d, v, cached);
  });
  if (!parsed) {
    Require(answer_err == parsed.Err() && cache_err == parsed.Err(), "syntax error differs");
    Require(result == common::ClaimResponse{} && resp.Error.empty(), "syntax error set a field");
    return 0;
  }

  common::ClaimResponse tree_result;
  common::RPCResp tree_resp;
  tree_resp.Result = &tree_result;
  json::Decoder answer_tree;
  common::DecodeRPCResp(answer_tree, *parsed, tree_resp);
  Require(answer_tree.Err() == answer_err, "answer error differs from the tree's");
  Require(tree_result == result && tree_resp.Error == resp.Error, "answer differs from the tree's");
  common::ClaimResponse tree_cached;
  json::Decoder cache_tree;
  common::DecodeClaimResponse(cache_tree, *parsed, tree_cached);
  Require(cache_tree.Err() == cache_err, "cache error differs from the tree's");
  Require(tree_cached == cached, "cache record differs from the tree's");

  for (int indent : {0, 4}) {
    json::Writer w(indent);
    WriteValue(w, *parsed);
    auto again = json::Parse(w.Text());
    Require(again.Ok(), "written tree does not parse");
    Require(Same(*parsed, *again), "written tree reads back differently");
  }

  for (const common::ClaimResponse* r : {&result, &cached}) {
    json::Writer w(4);
    common::WriteClaimResponse(w, *r);
    common::ClaimResponse back;
    const base::Error err = json::Unmarshal(w.Text(), [&back](json::Decoder& d, const json::Value& v) {
      common::DecodeClaimResponse(d, v, back);
    });
    Require(!err, "written record does not decode");
    Require(back == *r, "written record reads back differently");
  }
  return 0;
}
