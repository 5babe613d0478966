/*
 * Checks how claim answers are read from JSON and how requests and answers are written.
 * DecodeAnswer wires a response envelope to a caller's record and decodes a body into both, so the
 * main table can state the error, the record and the envelope's error text for each body. The
 * texts expected of failures are exact, including the type and field path. The remaining tests
 * decode a bare record, decode with no record attached, and compare the written forms in indented
 * and compact layout.
 */
#include "common/records.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using common::ClaimResponse;

// Decodes an answer body the way the client does: "result" straight into the
// caller's record.
struct Answer {
  // Two separate errors: `err` is a failure to read the body, `error` the text the body itself
  // carried. One body can give both.
  base::Error err;
  ClaimResponse result;
  std::string error;
};

Answer DecodeAnswer(std::string_view body) {
  Answer a;
  common::RPCResp resp;
  // The record must be attached before decoding, since "result" is decoded through this pointer.
  // It points into the local `a`, which is fine because `resp` is not used after the return.
  resp.Result = &a.result;
  a.err = json::Unmarshal(body, [&resp](json::Decoder& d, const json::Value& v) {
    common::DecodeRPCResp(d, v, resp);
  });
  // Copied even when decoding failed, because a type mismatch does not stop the other members.
  // With "amount" given as 1, data "d" and error "e", `err` is set and both "d" and "e" still
  // arrive.
  a.error = resp.Error;
  return a;
}

TEST(RPCResp, AnswerRules) {
  // Keys match without regard to case, and the long s (U+017F) counts as an s. nextClaimSeconds
  // must fit 32 signed bits, so 2147483647 passes and 2147483648 fails, and it must be spelled as
  // an integer: 60.0 and 6e1 are refused though whole. The syntax of the complete body is checked
  // before anything is stored, so even a valid object followed by a second one leaves the record
  // empty.
  const struct {
    std::string body;
    std::string err;
    ClaimResponse result;
    std::string error;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":"x","result":{"amount":"100","data":"x","nextClaimSeconds":60}})", "",
       {"100", "x", 60}, ""},
      {R"({"error":"claim too early"})", "", {}, "claim too early"},
      {R"({"error":"","result":{"amount":"1"}})", "", {"1", "", 0}, ""},
      {R"({"result":null})", "", {}, ""},
      {"{}", "", {}, ""},
      {" null ", "", {}, ""},
      {R"({"result":{"nextClaimSeconds":2147483647}})", "", {"", "", 2147483647}, ""},
      {R"({"result":{"nextClaimSeconds":-2147483648}})", "", {"", "", INT32_MIN}, ""},
      {R"({"result":{"nextClaimSeconds":-1}})", "", {"", "", -1}, ""},
      {R"({"RESULT":{"Amount":"5","DATA":"d","nextclaimseconds":7},"Error":"e"})", "", {"5", "d", 7},
       "e"},
      {"{\"re\xc5\xbfult\":{\"amount\":\"long s\"}}", "", {"long s", "", 0}, ""},
      // Members of a repeated "result" merge; a repeated key's later value wins; null changes nothing.
      {R"({"result":{"amount":"1"},"result":{"data":"x"}})", "", {"1", "x", 0}, ""},
      {R"({"result":{"amount":"1","Amount":"2","amount":null}})", "", {"2", "", 0}, ""},
      {R"({"result":{"amount":"1"},"result":null})", "", {"1", "", 0}, ""},
      {R"({"result":{"extra":{"deep":[1,2]},"data":"d"},"more":true})", "", {"", "d", 0}, ""},
      {"{\"result\":{\"data\":\"a\xff\"}}", "", {"", "a\xef\xbf\xbd", 0}, ""},
      // Type mismatches: the other members still land, the first mismatch is reported.
      {R"({"result":{"nextClaimSeconds":2147483648}})",
       "json: cannot unmarshal number 2147483648 into Go struct field "
       "ClaimResponse.result.nextClaimSeconds of type int32",
       {}, ""},
      {R"({"result":{"nextClaimSeconds":-2147483649}})",
       "json: cannot unmarshal number -2147483649 into Go struct field "
       "ClaimResponse.result.nextClaimSeconds of type int32",
       {}, ""},
      {R"({"result":{"nextClaimSeconds":60.0,"amount":"1"}})",
       "json: cannot unmarshal number 60.0 into Go struct field ClaimResponse.result.nextClaimSeconds "
       "of type int32",
       {"1", "", 0}, ""},
      {R"({"result":{"nextClaimSeconds":6e1}})",
       "json: cannot unmarshal number 6e1 into Go struct field ClaimResponse.result.nextClaimSeconds of "
       "type int32",
       {}, ""},
      {R"({"result":{"nextClaimSeconds":"60"}})",
       "json: cannot unmarshal string into Go struct field ClaimResponse.result.nextClaimSeconds of "
       "type int32",
       {}, ""},
      {R"({"error":{"code":-32000,"message":"no"},"result":{"amount":"1"}})",
       "json: cannot unmarshal object into Go struct field RPCResp.error of type string", {"1", "", 0},
       ""},
      {R"({"result":{"amount":1,"data":"d"},"error":"e"})",
       "json: cannot unmarshal number into Go struct field ClaimResponse.result.amount of type string",
       {"", "d", 0}, "e"},
      {R"({"result":5})",
       "json: cannot unmarshal number into Go struct field RPCResp.result of type common.ClaimResponse",
       {}, ""},
      {R"({"result":[{"amount":"1"}]})",
       "json: cannot unmarshal array into Go struct field RPCResp.result of type common.ClaimResponse",
       {}, ""},
      {R"({"result":"ok"})",
       "json: cannot unmarshal string into Go struct field RPCResp.result of type common.ClaimResponse",
       {}, ""},
      {"[]", "json: cannot unmarshal array into Go value of type common.RPCResp", {}, ""},
      {"true", "json: cannot unmarshal bool into Go value of type common.RPCResp", {}, ""},
      // Syntax errors set nothing.
      {"", "unexpected end of JSON input", {}, ""},
      {"<html>", "invalid character '<' looking for beginning of value", {}, ""},
      {R"({"error":"x","result":{"amount":"1"}} {})", "invalid character '{' after top-level value",
       {}, ""},
  };
  for (const auto& c : cases) {
    const Answer a = DecodeAnswer(c.body);
    EXPECT_EQ(a.err.Text(), c.err) << c.body;
    // The error's truth value must agree with its text, so that a caller testing only one of them
    // sees the same outcome.
    EXPECT_EQ(static_cast<bool>(a.err), !c.err.empty()) << c.body;
    EXPECT_EQ(a.result, c.result) << c.body;
    EXPECT_EQ(a.error, c.error) << c.body;
  }
}

TEST(RPCResp, ResultWithoutRecordIsIgnored) {
  // No record is attached here. The array would be a type mismatch for an attached record, but now
  // "result" is skipped without an error and "error" is still read.
  common::RPCResp resp;
  const base::Error err = json::Unmarshal(R"({"result":[1],"error":"e"})",
                                          [&resp](json::Decoder& d, const json::Value& v) {
                                            common::DecodeRPCResp(d, v, resp);
                                          });
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(resp.Error, "e");
}

// Decoded without the envelope, the field path loses its "result" step: ClaimResponse.amount here,
// ClaimResponse.result.amount in the table above. A body of the wrong kind as a whole is reported
// as a Go value, with no field.
TEST(ClaimResponse, TopLevelMismatchTexts) {
  const struct {
    std::string text;
    std::string err;
  } cases[] = {
      {R"({"amount":7})",
       "json: cannot unmarshal number into Go struct field ClaimResponse.amount of type string"},
      {R"({"nextClaimSeconds":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field ClaimResponse.nextClaimSeconds of type "
       "int32"},
      {"[]", "json: cannot unmarshal array into Go value of type common.ClaimResponse"},
      {"\"x\"", "json: cannot unmarshal string into Go value of type common.ClaimResponse"},
  };
  for (const auto& c : cases) {
    ClaimResponse r;
    const base::Error err = json::Unmarshal(c.text, [&r](json::Decoder& d, const json::Value& v) {
      common::DecodeClaimResponse(d, v, r);
    });
    EXPECT_EQ(err.Text(), c.err) << c.text;
  }
}

TEST(ClaimResponse, WrittenForms) {
  const struct {
    ClaimResponse r;
    std::string indented;
    std::string compact;
  } cases[] = {
      {{}, "{}", "{}"},
      {{"100", "", 0}, "{\n    \"amount\": \"100\"\n}", R"({"amount":"100"})"},
      {{"", "", -5}, "{\n    \"nextClaimSeconds\": -5\n}", R"({"nextClaimSeconds":-5})"},
      {{"1", "eJw=", 60},
       "{\n    \"amount\": \"1\",\n    \"data\": \"eJw=\",\n    \"nextClaimSeconds\": 60\n}",
       R"({"amount":"1","data":"eJw=","nextClaimSeconds":60})"},
      {{"<b>&\"\\\n", "\xe2\x80\xa8\xff", 0},
       "{\n    \"amount\": \"\\u003cb\\u003e\\u0026\\\"\\\\\\n\",\n    \"data\": \"\\u2028\\ufffd\"\n}",
       R"({"amount":"\u003cb\u003e\u0026\"\\\n","data":"\u2028\ufffd"})"},
  };
  for (const auto& c : cases) {
    // The argument is the number of spaces for each level; the default writer puts everything on
    // one line. Each record needs its own pair, because Text is compared as a whole.
    json::Writer indented(4), compact;
    common::WriteClaimResponse(indented, c.r);
    common::WriteClaimResponse(compact, c.r);
    EXPECT_EQ(indented.Text(), c.indented);
    EXPECT_EQ(compact.Text(), c.compact);
    // What is written reads back as the same record (valid UTF-8 texts).
    if (c.r.Data.find('\xff') == std::string::npos) {
      // Reading back also proves that members left out return as empty or zero. The row with the
      // byte 0xff cannot take part: it is written as U+FFFD and would come back as three other
      // bytes.
      ClaimResponse back;
      const base::Error err = json::Unmarshal(indented.Text(), [&back](json::Decoder& d, const json::Value& v) {
        common::DecodeClaimResponse(d, v, back);
      });
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(back, c.r);
    }
  }
}

TEST(ClaimRequest, Compact) {
  json::Writer w;
  common::WriteClaimRequest(w, {"0x0123456789abcdef0123456789abcdef01234567"});
  EXPECT_EQ(w.Text(), R"({"walletAddr":"0x0123456789abcdef0123456789abcdef01234567"})");
  // Unlike the members of an answer, the address is written even when empty, so a request has its
  // "walletAddr" key in both cases.
  json::Writer empty;
  common::WriteClaimRequest(empty, {});
  EXPECT_EQ(empty.Text(), R"({"walletAddr":""})");
}

}  // namespace
