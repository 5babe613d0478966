// dev-validator: a local validator that grants claims with real, signed
// proofs, for demos (make run) and tests. See --help and README.md.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/crypto/eip55.h"
#include "lib/http/server/engine.h"
#include "lib/json/json.h"
#include "lib/log/log.h"
#include "tools/dev-validator/minter.h"
#include "tools/dev-validator/options.h"
#include "tools/dev-validator/rpc.h"

namespace {

namespace asio = boost::asio;

// A claim request is a few hundred bytes; anything this large is not one.
constexpr std::size_t kMaxBody = 64 * 1024;

// Answers one request as a coroutine. A body that cannot be read gets an error built here, any
// other goes to the validator, and both kinds of answer then share the same delay, log and send
// steps.
http::Task Serve(devval::Validator& validator, http::Context& ctx) {
  auto body = co_await ctx.ReadBody(kMaxBody);
  devval::Answer answer;
  if (!body) {
    // The id is null because without the body the request's own id is unknown.
    std::string text = R"({"jsonrpc":"2.0","id":null,"error":)";
    json::AppendQuoted(text, "read body: " + body.Err().Text());
    text += "}";
    answer.status = 413;
    answer.body = text;
    answer.log = "request body not read: " + body.Err().Text();
  } else {
    answer = validator.Handle(*body);
  }
  if (answer.delay_seconds > 0) {
    // The timer suspends only this coroutine, where a sleep would hold up the thread and the other
    // requests it serves.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::seconds(answer.delay_seconds));
    boost::system::error_code ec;
    // An error of the wait lands in `ec` instead of being thrown, so the answer is still sent.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  logging::Print(answer.log);
  co_await ctx.Data(answer.status, answer.content_type, answer.body);
  if (ctx.Writer().Failed()) logging::Print("answer not sent: " + ctx.Writer().WriteError().Text());
}

}  // namespace

int main(int argc, char** argv) {
  // Without this, writing to a connection the client has closed could end the whole process;
  // ignored, it shows up as a write error.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto options = devval::ParseOptions(args);
  if (!options) {
    std::fprintf(stderr, "dev-validator: %s\n", options.Err().Text().c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(devval::HelpText().c_str(), stdout);
    return 0;
  }

  auto minter = options->key_file.empty() ? devval::Minter::Generate() : devval::Minter::FromFile(options->key_file);
  if (!minter) logging::Fatal("dev-validator: " + minter.Err().Text());
  const devval::Address& addr = minter->GetAddress();
  // Made before the minter is moved into the validator below, since `addr` refers into the object
  // that is moved from.
  const std::string minter_address = crypto::ChecksumAddress(std::string(addr.begin(), addr.end()));
  const devval::Settings& s = options->settings;

  // The handler keeps a reference to this validator, so it must live as long as the engine serves.
  devval::Validator validator(std::move(*minter), s);
  http::Engine engine;
  engine.Handle("POST", "/rpc/v1", [&validator](http::Context& ctx) { return Serve(validator, ctx); });

  logging::Printf("dev validator on http://%s/rpc/v1, minter %s (%s)", options->listen.c_str(), minter_address.c_str(),
                  options->key_file.empty() ? "key generated at start" : "key from the key file");
  logging::Printf("grants %s per claim (smallest unit), next claim in %ds", s.amount.str().c_str(),
                  s.next_claim_seconds);
  if (s.fault != devval::Fault::None) {
    // With 1 the text reads "every claim", with 3 "one claim in 3".
    const std::string which = s.fault_every == 1 ? "every claim" : "one claim in " + std::to_string(s.fault_every);
    logging::Printf("injects fault %s into %s", std::string(devval::FaultName(s.fault)).c_str(), which.c_str());
  }
  // Serving happens inside this call, so its return means the server has ended and is reported as
  // fatal.
  const base::Error err = engine.Listen(options->listen);
  logging::Fatal("dev-validator: " + err.Text());
}
