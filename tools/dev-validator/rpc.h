// The dev validator's JSON-RPC 2.0 method "claim", apart from HTTP so that it
// can be tested on its own. Errors are answered as an "error" string, the
// form the node reads (not the error object of JSON-RPC 2.0).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "tools/dev-validator/minter.h"
#include "tools/dev-validator/proof.h"

namespace devval {

enum class Fault { None, Error, Html502, Delay, Malformed, BrokenProof };

struct Settings {
  Uint256 amount{"1500000000000000000"};  // per claim, in the smallest unit (1.5 tokens)
  int32_t next_claim_seconds = 10;
  Fault fault = Fault::None;
  uint32_t fault_every = 1;   // the fault hits every Nth claim request
  int32_t delay_seconds = 15;  // for Fault::Delay: past the node's 10-second limit
};

// What the HTTP layer sends back.
struct Answer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  int32_t delay_seconds = 0;  // wait this long before answering
  std::string log;            // one line for the validator's log
};

class Validator {
 public:
  Validator(Minter minter, Settings settings);

  // Answers one request body. Safe to call from several threads.
  Answer Handle(std::string_view body);

  const Address& MinterAddress() const { return minter_.GetAddress(); }

 private:
  Answer Grant(const std::string& id_json, const Address& to, bool break_proof);

  Minter minter_;
  Settings settings_;
  std::mutex mu_;
  uint32_t next_id_ = 1;
  uint64_t requests_ = 0;  // valid claim requests, for --fault-every
};

std::string_view FaultName(Fault fault);

}  // namespace devval
