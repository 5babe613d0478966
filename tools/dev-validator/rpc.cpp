/*
 * Answers one claim request from its raw body to a finished Answer. Handle checks the JSON, the
 * method and the wallet, then counts the request and decides whether the configured fault hits it;
 * Grant takes a claim id, signs the claim and writes the result. The request counter and the next
 * id are shared between threads under mu_, which is held only to update them, not while signing or
 * packing.
 */
#include "tools/dev-validator/rpc.h"

#include <functional>
#include <utility>

#include "lib/base/strings.h"
#include "lib/codec/base64.h"
#include "lib/codec/zlib_writer.h"
#include "lib/crypto/eip55.h"
#include "lib/json/json.h"

namespace devval {
namespace {

constexpr std::string_view kHtml502 =
    "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
    "<center><h1>502 Bad Gateway</h1></center>\r\n</body>\r\n</html>\r\n";

// The request's "id" as JSON text, to be echoed: strings and numbers as they
// came, anything else as null.
std::string IdJSON(const json::Value& id) {
  json::Writer w;
  if (id.kind == json::Kind::String) {
    w.String(id.text);
  } else if (id.kind == json::Kind::Number) {
    w.Number(id.text);
  } else {
    w.Null();
  }
  return w.Take();
}

// The callback must write one key and its value; it runs after "id" and before the object is
// closed.
std::string Envelope(const std::string& id_json, const std::function<void(json::Writer&)>& member) {
  json::Writer w;
  w.BeginObject();
  w.Key("jsonrpc");
  w.String("2.0");
  w.Key("id");
  // Writing this with String would quote a string id a second time.
  w.Number(id_json);  // already JSON text
  member(w);
  w.EndObject();
  return w.Take();
}

Answer ErrorAnswer(int status, const std::string& id_json, const std::string& message) {
  Answer a;
  a.status = status;
  a.body = Envelope(id_json, [&](json::Writer& w) {
    w.Key("error");
    w.String(message);
  });
  // The message can hold text from the request, such as an unknown method name, so the log gets it
  // in quoted form.
  std::string quoted;
  json::AppendQuoted(quoted, message);
  a.log = "answered error " + quoted;
  return a;
}

// Returns a pointer into the object, or null if the key is absent; it must not outlive the parsed
// value.
const json::Value* Member(const json::Value& object, std::string_view key) {
  const json::Value* found = nullptr;
  for (const auto& [k, v] : object.members) {
    if (k == key) found = &v;  // the later of two equal keys wins
  }
  return found;
}

}  // namespace

std::string_view FaultName(Fault fault) {
  switch (fault) {
    case Fault::None: return "none";
    case Fault::Error: return "error";
    case Fault::Html502: return "html502";
    case Fault::Delay: return "delay";
    case Fault::Malformed: return "malformed";
    case Fault::BrokenProof: return "broken-proof";
  }
  return "none";
}

Validator::Validator(Minter minter, Settings settings) : minter_(std::move(minter)), settings_(std::move(settings)) {
  // Handle takes a remainder by this number, so zero would divide by zero; 1 makes the fault hit
  // each counted request.
  if (settings_.fault_every == 0) settings_.fault_every = 1;
}

Answer Validator::Handle(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed) return ErrorAnswer(400, "null", "parse error: " + parsed.Err().Text());
  // req and the member pointers below refer into parsed, which therefore has to live until the
  // answer is built.
  const json::Value& req = *parsed;
  if (req.kind != json::Kind::Object) return ErrorAnswer(400, "null", "invalid request: not a JSON object");
  const json::Value* id = Member(req, "id");
  const std::string id_json = id ? IdJSON(*id) : "null";
  const json::Value* method = Member(req, "method");
  if (!method || method->kind != json::Kind::String) {
    return ErrorAnswer(400, id_json, "invalid request: no method");
  }
  if (method->text != "claim") return ErrorAnswer(404, id_json, "method not found: " + method->text);
  const json::Value* params = Member(req, "params");
  const json::Value* wallet = nullptr;
  if (params && params->kind == json::Kind::Object) wallet = Member(*params, "walletAddr");
  if (!wallet || wallet->kind != json::Kind::String) {
    // From here on the method is known, so a bad wallet is reported in the body under HTTP status
    // 200, unlike the 400 and 404 above.
    return ErrorAnswer(200, id_json, "invalid wallet address");
  }
  auto to = ParseAddress(wallet->text);
  if (!to) return ErrorAnswer(200, id_json, "invalid wallet address");

  Fault fault = Fault::None;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Counted only once the wallet has parsed, so rejected requests don't shift the rhythm. With
    // fault_every = 3, requests 3, 6 and 9 are hit.
    ++requests_;
    if (settings_.fault != Fault::None && requests_ % settings_.fault_every == 0) fault = settings_.fault;
  }
  // The lock is released by now, and must be: Grant locks mu_ itself, and a std::mutex can't be
  // locked twice by one thread.
  switch (fault) {
    case Fault::None:
      return Grant(id_json, *to, false);
    case Fault::BrokenProof: {
      Answer a = Grant(id_json, *to, true);
      a.log = "fault broken-proof: " + a.log;
      return a;
    }
    case Fault::Error: {
      Answer a = ErrorAnswer(500, id_json, "dev validator: injected fault");
      a.log = "fault error: " + a.log;
      return a;
    }
    case Fault::Html502: {
      Answer a;
      a.status = 502;
      a.content_type = "text/html";
      a.body = std::string(kHtml502);
      a.log = "fault html502: answered an HTML 502 page";
      return a;
    }
    case Fault::Malformed: {
      // Status and content type keep their defaults, 200 and JSON, so only parsing the body
      // reveals the fault.
      Answer a;
      // Cut off in the middle of the result, as a dropped proxy might.
      a.body = R"({"jsonrpc":"2.0","id":)" + id_json + R"(,"result":{"amount":"15)";
      a.log = "fault malformed: answered a cut-off JSON body";
      return a;
    }
    case Fault::Delay: {
      Answer a = Grant(id_json, *to, false);
      // Nothing sleeps here; the wait is passed on in the answer. The claim id is already used and
      // the proof signed before it starts.
      a.delay_seconds = settings_.delay_seconds;
      a.log = "fault delay: " + a.log + ", sent after " + std::to_string(a.delay_seconds) + "s";
      return a;
    }
  }
  return Grant(id_json, *to, false);
}

Answer Validator::Grant(const std::string& id_json, const Address& to, bool break_proof) {
  uint32_t claim_id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The id is taken before signing, so a failed signature still uses one up and leaves a gap.
    claim_id = next_id_++;
    // After 4294967295 the counter wraps to 0, which is skipped; numbering then starts again at 1.
    if (next_id_ == 0) next_id_ = 1;
  }
  MintArgs args;
  args.to = to;
  args.amount = settings_.amount;
  args.id = claim_id;
  args.version = kSigVersion;
  // The digest has to cover the same values that EncodeMint writes below, so both read them from
  // args.
  auto sig = minter_.Sign(ClaimDigest(args.to, args.amount, args.id, args.version));
  if (!sig) return ErrorAnswer(500, id_json, "dev validator: " + sig.Err().Text());
  args.sig = std::move(*sig);
  const std::string call = EncodeMint(args);
  std::string proof;
  if (break_proof) {
    // A proof whose zlib checksum is wrong: it arrives fine, and the node's
    // decoder rejects it when the status page asks.
    std::string z = codec::CompressZlib(base::HexLower(call));
    // A zlib stream ends with its Adler-32 checksum, so flipping one bit of the last byte leaves
    // the compressed data intact. Base64 is applied afterwards and stays valid.
    if (!z.empty()) z.back() = static_cast<char>(z.back() ^ 0x01);
    proof = codec::EncodeBase64(z);
  } else {
    proof = PackProof(call);
  }
  // Sent as a decimal string because amounts such as 1500000000000000000 exceed 2^53, beyond which
  // many JSON readers lose digits.
  const std::string amount = settings_.amount.str();
  Answer a;
  a.body = Envelope(id_json, [&](json::Writer& w) {
    w.Key("result");
    w.BeginObject();
    w.Key("amount");
    w.String(amount);
    w.Key("data");
    w.String(proof);
    w.Key("nextClaimSeconds");
    w.Int(settings_.next_claim_seconds);
    w.EndObject();
  });
  // These are the 20 raw bytes, not hexadecimal text.
  const std::string address(to.begin(), to.end());
  a.log = "claim " + std::to_string(claim_id) + " granted to " + crypto::ChecksumAddress(address) + ": amount " +
          amount + ", next claim in " + std::to_string(settings_.next_claim_seconds) + "s";
  return a;
}

}  // namespace devval
