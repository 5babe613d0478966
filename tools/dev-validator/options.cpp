/*
 * Turns the argument list into an Options value in one pass. For each argument ParseOptions splits
 * off the name, checks it against the known names, finds the value and stores it directly or
 * through a parser that checks it. Those parsers write their output only on success, and the first
 * error ends the pass. An option given twice keeps its last value.
 */
#include "tools/dev-validator/options.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <string_view>
#include <limits>

namespace devval {
namespace {

// The bounds are inclusive, and the same message covers text that is no number, one that does not
// fit Int and one outside the bounds.
template <typename Int>
base::Error ParseInt(const std::string& name, const std::string& text, Int lo, Int hi, Int& out) {
  Int v{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check refuses trailing characters: for "12x" the conversion succeeds with 12 but stops
  // at the "x".
  if (ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi) {
    return base::Error("--" + name + ": not a whole number from " + std::to_string(lo) + " to " +
                       std::to_string(hi) + ": \"" + text + "\"");
  }
  out = v;
  return {};
}

base::Error ParseAmount(const std::string& text, Uint256& out) {
  // Decimal digits only; the largest is 2^256 - 1 (78 digits).
  if (text.empty() || text.size() > 78 || text.find_first_not_of("0123456789") != std::string::npos) {
    return base::Error("--amount: not a whole number from 0 to 2^256-1: \"" + text + "\"");
  }
  // 78 digits can reach 10^78 - 1, over eight times 2^256, so the sum is built in 512 bits, where
  // it cannot wrap, and compared with the limit afterwards.
  boost::multiprecision::uint512_t v = 0;
  for (char c : text) v = v * 10 + (c - '0');
  if (v > boost::multiprecision::uint512_t(std::numeric_limits<Uint256>::max())) {
    return base::Error("--amount: not a whole number from 0 to 2^256-1: \"" + text + "\"");
  }
  out = static_cast<Uint256>(v);
  return {};
}

// Fault::None is matched too, so a later --fault can switch an earlier one off again.
base::Error ParseFault(const std::string& text, Fault& out) {
  for (Fault f : {Fault::None, Fault::Error, Fault::Html502, Fault::Delay, Fault::Malformed, Fault::BrokenProof}) {
    if (text == FaultName(f)) {
      out = f;
      return {};
    }
  }
  return base::Error("--fault: unknown fault \"" + text + "\" (error, html502, delay, malformed, broken-proof)");
}

}  // namespace

base::Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      o.help = true;
      // Parsing goes on after a help flag, so a bad argument behind it still gives an error
      // instead of the help.
      continue;
    }
    if (arg.rfind("--", 0) != 0) return base::Error("unexpected argument \"" + arg + "\"");
    std::string name = arg.substr(2);
    std::string value;
    // Only the first "=" splits, so a value may itself contain one.
    const size_t eq = name.find('=');
    if (eq != std::string::npos) name.resize(eq);
    static constexpr std::string_view kNames[] = {"listen",      "key-file",    "amount",       "next-claim-seconds",
                                                  "fault",       "fault-every", "delay-seconds"};
    // Checked before the value is looked for, so an unknown option at the end is reported as
    // unknown, not as lacking a value.
    if (std::find(std::begin(kNames), std::end(kNames), name) == std::end(kNames)) {
      return base::Error("unknown option --" + name + " (see --help)");
    }
    if (eq != std::string::npos) {
      // `eq` counts from behind the dashes: in "--amount=5" it is 6, and the value starts at 2 + 6
      // + 1 = 9.
      value = arg.substr(2 + eq + 1);
    } else {
      if (i + 1 >= args.size()) return base::Error("--" + name + " needs a value");
      // Takes the next argument whatever it looks like, even one starting with "--", and steps
      // past it.
      value = args[++i];
    }
    base::Error err;
    if (name == "listen") {
      o.listen = value;
    } else if (name == "key-file") {
      o.key_file = value;
    } else if (name == "amount") {
      err = ParseAmount(value, o.settings.amount);
    } else if (name == "next-claim-seconds") {
      // The whole int32_t range is allowed, so a test can also ask for zero or negative seconds.
      err = ParseInt<int32_t>(name, value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                              o.settings.next_claim_seconds);
    } else if (name == "fault") {
      err = ParseFault(value, o.settings.fault);
    } else if (name == "fault-every") {
      // Starts at 1, as "every 0th claim" would mean nothing.
      err = ParseInt<uint32_t>(name, value, 1, std::numeric_limits<uint32_t>::max(), o.settings.fault_every);
    } else if (name == "delay-seconds") {
      err = ParseInt<int32_t>(name, value, 0, 3600, o.settings.delay_seconds);
    } else {
      // Reached only when a name is in kNames but has no branch above, so a new option needs both.
      return base::Error("unknown option --" + name + " (see --help)");
    }
    if (err) return err;
  }
  return o;
}

std::string HelpText() {
  // The defaults in this text are written by hand and must be changed together with those in
  // Options and its settings.
  return R"(Usage: dev-validator [OPTIONS]

A local validator for demos and tests. It serves JSON-RPC 2.0 method "claim"
at http://LISTEN/rpc/v1 and grants every claim for a valid "walletAddr" with a
real proof: the mint(to, amount, id, version, sig) call of the claim contract,
signed by its minter key, as Base64 of a zlib stream of hexadecimal text.
Claim ids count up from 1. The minter key is never printed; its address is.

Options:
  --listen=HOST:PORT          where to listen (default 127.0.0.1:8000)
  --key-file=PATH             the minter's secp256k1 private key: a file holding
                              64 hexadecimal digits ("0x" allowed). Without it a
                              fresh key is generated at every start.
  --amount=N                  amount per claim in the token's smallest unit
                              (18 decimals; default 1500000000000000000 = 1.5)
  --next-claim-seconds=N      the nextClaimSeconds of each grant (default 10)
  --fault=KIND                answer claims wrongly, for demos and tests:
                                error         {"error":"dev validator: injected fault"}, status 500
                                html502       an HTML "502 Bad Gateway" page
                                delay         a normal grant, sent after --delay-seconds
                                malformed     a JSON body cut off in the middle
                                broken-proof  a grant whose proof has a wrong zlib checksum
  --fault-every=N             apply the fault to every Nth valid claim only (default 1)
  --delay-seconds=N           the wait of --fault=delay (default 15, past the
                              node's 10-second limit)
  -h, --help                  show this help

Errors are answered as {"jsonrpc":"2.0","id":ID,"error":"TEXT"}: an "error"
string, the form the node reads. A bad walletAddr gets "invalid wallet address".
)";
}

}  // namespace devval
