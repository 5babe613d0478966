// Fuzzes the client's reading of an answer: status line, headers, interim
// answers, bodies with a length, chunked or running to the end of the
// connection. The first input byte picks how the rest is cut into pieces (as
// a network delivers them) and, in its top bit, whether the connection ends
// after them. The outcome must not depend on the cuts, and the body handed
// on never passes the caller's bound.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/http/client/client_answer.h"

namespace {

constexpr std::size_t kBound = 1 << 16;

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "http_client_fuzz: %s\n", what);
    std::abort();
  }
}

struct Outcome {
  std::string head, body, error;
  bool done = false, reusable = false;
};

Outcome Read(std::string_view in, std::size_t piece, bool eof) {
  Outcome o;
  int heads = 0;
  http::AnswerReader reader({[&](const http::AnswerHead& h) {
                               ++heads;
                               Require(h.status < 100 || h.status >= 200 || h.status == 101, "an interim answer reached the caller");
                               o.head = std::to_string(h.status) + " " + std::to_string(h.version);
                               for (const auto& [k, v] : h.fields) o.head += "|" + k + ":" + v;
                               return base::Error();
                             },
                             [&](std::string_view b) {
                               Require(heads == 1, "body before the head");
                               if (o.body.size() + b.size() > kBound) return base::Error("over the bound");
                               o.body.append(b);
                               return base::Error();
                             }},
                            false, 4096);
  base::Error err;
  for (std::size_t at = 0; at < in.size() && !err; at += piece) err = reader.Feed(in.substr(at, piece));
  if (!err && eof) err = reader.Eof();
  Require(heads <= 1, "two heads for one answer");
  Require(o.body.size() <= kBound, "more body than the bound");
  o.error = err.Text();
  o.done = reader.Done();
  o.reusable = reader.Reusable();
  Require(!o.reusable || (o.done && o.error.empty()), "reusable before the answer is complete");
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const bool eof = (data[0] & 0x80) != 0;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  const Outcome whole = Read(in, in.size() + 1, eof);
  const Outcome cut = Read(in, piece, eof);
  Require(whole.error == cut.error, "the error depends on how the input is cut");
  Require(whole.head == cut.head, "the head depends on how the input is cut");
  Require(whole.done == cut.done && whole.reusable == cut.reusable, "the end depends on how the input is cut");
  // After an error, how much body was already handed on may differ with the cuts.
  if (whole.error.empty()) Require(whole.body == cut.body, "the body depends on how the input is cut");
  return 0;
}
