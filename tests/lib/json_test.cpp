/*
 * Checks the JSON library from the outside: parsing a text into a tree, decoding a text into a
 * struct, and writing text back out. Most tests loop over a table of inputs with the exact result
 * or error text expected, so a changed wording counts as a failure. Decoding goes through one
 * field table, DecodeSampleValue, which DecodeSample feeds from the text and DecodeSampleTree from
 * a tree that Parse has built, so both routes can be held to the same cases. Each case fills a
 * Sample of its own, and no test depends on another having run.
 */
#include "lib/json/json.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>

namespace {

// One row of a syntax table. Both members are std::string because a text may hold a NUL byte,
// which needs an explicit length to survive.
struct SyntaxCase {
  std::string text;
  std::string error;  // empty: valid
};

// The error names the first byte that cannot continue the text. In "01" the 0 is already a
// complete number, so the 1 is reported as coming after the top-level value, not as a bad digit.
TEST(JsonSyntax, ErrorTexts) {
  const SyntaxCase cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t\r ", "unexpected end of JSON input"},
      {"<html><body>502</body></html>", "invalid character '<' looking for beginning of value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"{}{}", "invalid character '{' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"fa1se", "invalid character '1' in literal false (expecting 'l')"},
      {"nil", "invalid character 'i' in literal null (expecting 'u')"},
      // A value cut off at the end of the text is closed with a blank, and
      // what is wrong with that blank is what gets reported.
      {"-", "invalid character ' ' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {R"({"amount":"1")", "unexpected end of JSON input"},
      {R"({"amount":"1)", "unexpected end of JSON input"},
      {R"({"amount")", "unexpected end of JSON input"},
      {"[", "unexpected end of JSON input"},
      {"\"\\u12", "invalid character ' ' in \\u hexadecimal character escape"},
      {"\"\\", "invalid character ' ' in string escape code"},
      // How the offending byte is shown.
      {"'", "invalid character '\\'' looking for beginning of value"},
      {"\\", "invalid character '\\\\' looking for beginning of value"},
      {"\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value"},
      {"\xc3\xa9", "invalid character '\xc3\x83' looking for beginning of value"},
      {"\x7f", "invalid character '\\x7f' looking for beginning of value"},
      {std::string("\x00", 1), "invalid character '\\x00' looking for beginning of value"},
      {"\x07", "invalid character '\\a' looking for beginning of value"},
      {"\x0b", "invalid character '\\v' looking for beginning of value"},
      {"\x85", "invalid character '\\u0085' looking for beginning of value"},
      {"\xa0", "invalid character '\\u00a0' looking for beginning of value"},
      {"\xad", "invalid character '\\u00ad' looking for beginning of value"},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},
      // Valid texts.
      {" {\"a\" : [1, -0, 0.5, 1e3, 1E-3, 2.5e+10, true, false, null, \"\\u00e9\\/\"]} \n", ""},
      {"null", ""},
      {"-0", ""},
      {"[]", ""},
      {"{}", ""},
  };
  // The checks are EXPECTs, so one wrong row does not hide the rows after it.
  for (const auto& c : cases) {
    auto parsed = json::Parse(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed.Ok()) << c.text << ": " << parsed.Err().Text();
    } else {
      EXPECT_FALSE(parsed.Ok()) << c.text;
      EXPECT_EQ(parsed.Err().Text(), c.error) << c.text;
    }
  }
}

// The limit is 10000 open containers: that many pass and one more fails. Arrays and objects are
// tried separately, since each has its own opening byte in the error.
TEST(JsonSyntax, NestingDepthIsBounded) {
  const std::string ok = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(json::Parse(ok).Ok());
  const std::string deep = std::string(10001, '[') + std::string(10001, ']');
  EXPECT_EQ(json::Parse(deep).Err().Text(), "invalid character '[' exceeded max depth");
  // These objects are never closed and have no innermost value. The depth error must therefore
  // come at the 10001st brace; a parser without the limit would run on and report an unexpected
  // end of input.
  std::string objects;
  for (int i = 0; i < 10001; ++i) objects += "{\"a\":";
  EXPECT_EQ(json::Parse(objects).Err().Text(), "invalid character '{' exceeded max depth");
}

// Runs `body` on a thread with a stack of `bytes`; overflowing it crashes the
// test program.
void RunOnSmallStack(size_t bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  // A failed ASSERT leaves only this helper, not the calling test. The caller still notices,
  // because its depth then stays at 0 and does not match.
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  // pthread_create wants a plain function pointer, which a lambda without captures converts to.
  // The body travels separately through the void pointer.
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // The cast only drops const to fit the void* parameter; the thread casts back to a const
  // function. Passing the address of body is valid because the join below keeps this call, and so
  // the reference, alive until the thread is done.
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
  pthread_attr_destroy(&attr);
  // Joining also makes what the body wrote through its captures visible to the caller, which reads
  // it right after this returns.
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

// Text nested as deep as Parse allows comes from the network, and a small
// device's threads may have little stack: building and freeing the tree must
// not recurse per level.
TEST(JsonParse, DeepestTreeNeedsLittleStack) {
  // Three shapes are built, each with exactly 10000 open containers: only arrays, only objects,
  // and both in turn. Mixing matters because items and members are held in different containers of
  // a Value, and freeing has to cope with a switch between them at each level.
  std::string objects, mixed;
  for (int i = 0; i < 10000; ++i) objects += "{\"a\":";
  objects += "1" + std::string(10000, '}');
  for (int i = 0; i < 5000; ++i) mixed += "[{\"a\":";
  mixed += "null";
  for (int i = 0; i < 5000; ++i) mixed += "}]";
  struct Case {
    std::string text;
    size_t depth;  // steps from the root to the innermost value
  };
  // In the first text the innermost value is the 10000th array itself, 9999 steps below the root.
  // The other two hold a scalar inside the 10000th container, which adds one step.
  const Case cases[] = {{std::string(10000, '[') + std::string(10000, ']'), 9999},
                        {objects, 10000},
                        {mixed, 10000}};
  for (const Case& c : cases) {
    size_t depth = 0;
    // 128 KiB spread over 10000 levels is about 13 bytes a level, too little for a call frame
    // each, so recursion in building or freeing would overflow.
    RunOnSmallStack(128 * 1024, [&] {
      auto parsed = json::Parse(c.text);
      // A failed parse leaves depth at 0, which the comparison after the thread has ended reports.
      if (!parsed.Ok()) return;
      // The walk is a loop for the same reason: a recursive one would itself overflow this stack.
      const json::Value* v = &*parsed;
      for (;;) {
        // Each container here has at most one child, so back() is the only way down. A value with
        // neither items nor members, a scalar or the empty array, ends the walk.
        if (!v->items.empty()) {
          v = &v->items.back();
        } else if (!v->members.empty()) {
          v = &v->members.back().second;
        } else {
          break;
        }
        ++depth;
      }
    });  // the tree is freed on the small stack too
    // Only the start of the text is printed, as the whole runs to tens of thousands of characters.
    EXPECT_EQ(depth, c.depth) << c.text.substr(0, 20);
  }
}

// Checks the shape of the tree node by node. Sizes are ASSERTs because the lines after them index
// into the vectors.
TEST(JsonParse, Tree) {
  auto v = json::Parse(R"( {"a":[1.50,-0,{"b":null}],"a":true,"":"x"} )");
  ASSERT_TRUE(v.Ok()) << v.Err().Text();
  ASSERT_EQ(v->kind, json::Kind::Object);
  ASSERT_EQ(v->members.size(), 3u);  // duplicates kept, in order
  EXPECT_EQ(v->members[0].first, "a");
  const json::Value& arr = v->members[0].second;
  ASSERT_EQ(arr.kind, json::Kind::Array);
  ASSERT_EQ(arr.items.size(), 3u);
  EXPECT_EQ(arr.items[0].kind, json::Kind::Number);
  // A number keeps its spelling: 1.50 does not lose its last zero, and -0 keeps its sign.
  EXPECT_EQ(arr.items[0].text, "1.50");
  EXPECT_EQ(arr.items[1].text, "-0");
  ASSERT_EQ(arr.items[2].members.size(), 1u);
  EXPECT_EQ(arr.items[2].members[0].second.kind, json::Kind::Null);
  EXPECT_EQ(v->members[1].second.kind, json::Kind::Bool);
  EXPECT_TRUE(v->members[1].second.boolean);
  // An empty key is a member name like any other.
  EXPECT_EQ(v->members[2].first, "");
  EXPECT_EQ(v->members[2].second.text, "x");
}

// Checks how string literals decode. The escaped pair D83D DE00 gives 10000 + 3D * 400 + 200 =
// 1F600 in hexadecimal, a single code point of four UTF-8 bytes. In D800 D800 DC00 the first half
// is alone and becomes U+FFFD, while the other two pair up as U+10000.
TEST(JsonParse, Strings) {
  const struct {
    std::string literal;
    // The expected bytes. The invalid inputs are a stray FF, a cut-off sequence, an encoded
    // surrogate (ED A0 80), an overlong slash (C0 AF) and a value above U+10FFFF (F4 90 80 80).
    // Some literals are split in two because a hex escape in C++ would otherwise swallow a
    // following letter such as b.
    std::string text;
  } cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\u0000")", std::string("\0", 1)},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      // Lone or mismatched surrogates become U+FFFD; the next escape is read on its own.
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("\udc00x")", "\xef\xbf\xbdx"},
      {R"("\ud800\u0041")", "\xef\xbf\xbd" "A"},
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      // Each byte that is not valid UTF-8 becomes one U+FFFD.
      {"\"a\xff" "b\"", "a\xef\xbf\xbd" "b"},
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xf4\x90\x80\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xf0\x9f\x98\x80\xc3\xa9\"", "\xf0\x9f\x98\x80\xc3\xa9"},
  };
  for (const auto& c : cases) {
    auto v = json::Parse(c.literal);
    // Has to stop the test on failure, since the next lines read through v.
    ASSERT_TRUE(v.Ok()) << c.literal << ": " << v.Err().Text();
    EXPECT_EQ(v->kind, json::Kind::String);
    EXPECT_EQ(v->text, c.text) << c.literal;
  }
}

// A record of every field kind the decoder offers, to show its rules apart
// from the node's own records.
struct Sample {
  // The defaults below double as the expected result for a field that was not decoded.
  std::string name;
  bool flag = false;
  int32_t small = 0;
  int64_t big = 0;
  uint32_t count = 0;
  // Filled from the key "kind", not from one of its own name. The Rules table reaches it with a
  // key that starts with the Kelvin sign, U+212A, which matches k when letter case is ignored.
  std::string kelvin;
  // A second level, to show how errors and skipping behave inside a nested object.
  struct {
    std::string text;
  } inner;
};

void DecodeSampleValue(json::Decoder& decoder, const json::Value& value, Sample& s) {
    // The two names serve different errors. "Sample" prefixes a field, as in "Go struct field
    // Sample.name", while "lib.Sample" is the type given when the value itself is not an object.
    // The callbacks hold s by reference, so they write straight into the caller's struct.
    decoder.Object(value, "Sample", "lib.Sample",
             {
                 {"name", [&s](json::Decoder& d, const json::Value& v) { d.String(v, s.name); }},
                 {"flag", [&s](json::Decoder& d, const json::Value& v) { d.Bool(v, s.flag); }},
                 {"small", [&s](json::Decoder& d, const json::Value& v) { d.Int32(v, s.small); }},
                 {"big", [&s](json::Decoder& d, const json::Value& v) { d.Int64(v, s.big); }},
                 {"count", [&s](json::Decoder& d, const json::Value& v) { d.Uint32(v, s.count); }},
                 {"kind", [&s](json::Decoder& d, const json::Value& v) { d.String(v, s.kelvin); }},
                 {"inner",
                  [&s](json::Decoder& inner, const json::Value& object) {
                    // The nested call passes on the decoder it was handed, which is how the error
                    // path grows: a bad text here reads "Inner.inner.text", the innermost struct's
                    // name followed by the keys from the root. If inner itself is no object, the
                    // error names Sample.inner and the type lib.Inner.
                    inner.Object(object, "Inner", "lib.Inner",
                             {{"text", [&s](json::Decoder& d, const json::Value& v) {
                                 d.String(v, s.inner.text);
                               }}});
                  }},
             });
}

// The way the node reads: from the text, members no field names skipped.
base::Error DecodeSample(std::string_view text, Sample& s, size_t budget = json::kDefaultBudget) {
  // The callback holds s by reference, which is enough because the error returned here is the
  // final result of the decoding. The budget is passed through so that the Budget test can set it.
  return json::Unmarshal(
      text, [&s](json::Decoder& d, const json::Value& v) { DecodeSampleValue(d, v, s); }, budget);
}

// The same rules applied to a whole parsed tree.
base::Error DecodeSampleTree(std::string_view text, Sample& s) {
  // Parses with the default budget, and builds unknown members too, unlike the route above.
  auto parsed = json::Parse(text);
  // Returning here keeps s untouched on a syntax error, the same outcome the other route has to
  // give.
  if (!parsed) return parsed.Err();
  json::Decoder d;
  DecodeSampleValue(d, *parsed, s);
  // The decoder collects the first mismatch instead of stopping, so its error is read once all
  // fields have been visited.
  return d.Err();
}

// Each row lists the error together with the fields expected despite it. For
// {"name":1,"big":5,"name":"later"} the first name is reported, yet big is 5 and name is "later".
TEST(JsonDecode, Rules) {
  // Besides the Kelvin sign, the long s (U+017F) matches s, so that key reaches the field "small";
  // an accented a is a different letter and does not match. A number of the right kind that does
  // not fit is quoted in the error, as with 4294967296 for a uint32, while a number where a string
  // belongs is just called "number".
  const struct {
    std::string text;
    std::string error;
    std::string name;
    int64_t big;
    uint32_t count;
    std::string kelvin;
    std::string inner;
  } cases[] = {
      {R"({"name":"a","big":-9223372036854775808,"count":4294967295})", "", "a",
       INT64_MIN, 4294967295u, "", ""},
      // Exact match first, then any letter case; the later of two keys wins.
      {R"({"NAME":"x","Name":"y"})", "", "y", 0, 0, "", ""},
      {R"({"Name":"y","name":"x"})", "", "x", 0, 0, "", ""},
      {"{\"\xe2\x84\xaa" "IND\":\"kelvin\"}", "", "", 0, 0, "kelvin", ""},
      {"{\"\xc5\xbf" "mall\":1,\"name\":\"long s\"}", "", "long s", 0, 0, "", ""},
      {"{\"n\xc3\xa1me\":\"no\"}", "", "", 0, 0, "", ""},
      // Null leaves a field alone; unknown keys are skipped at every level.
      {R"({"name":"a","name":null,"other":{"x":[1,{"y":2}]},"inner":{"z":1,"text":"t"}})", "", "a",
       0, 0, "", "t"},
      {R"({"inner":{"text":"1"},"inner":null,"inner":{}})", "", "", 0, 0, "", "1"},
      {"null", "", "", 0, 0, "", ""},
      // Mismatches: decoding goes on, the first one is reported.
      {R"({"name":1,"big":5,"name":"later"})",
       "json: cannot unmarshal number into Go struct field Sample.name of type string", "later", 5,
       0, "", ""},
      {R"({"count":-1,"big":1})",
       "json: cannot unmarshal number -1 into Go struct field Sample.count of type uint32", "", 1, 0,
       "", ""},
      {R"({"big":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Sample.big of type "
       "int64",
       "", 0, 0, "", ""},
      {R"({"count":4294967296})",
       "json: cannot unmarshal number 4294967296 into Go struct field Sample.count of type uint32", "",
       0, 0, "", ""},
      {R"({"inner":{"text":[]},"name":"n"})",
       "json: cannot unmarshal array into Go struct field Inner.inner.text of type string", "n", 0, 0,
       "", ""},
      {R"({"inner":"x"})", "json: cannot unmarshal string into Go struct field Sample.inner of type lib.Inner",
       "", 0, 0, "", ""},
      {R"({"flag":"true"})", "json: cannot unmarshal string into Go struct field Sample.flag of type bool",
       "", 0, 0, "", ""},
      {R"({"small":true})", "json: cannot unmarshal bool into Go struct field Sample.small of type int32",
       "", 0, 0, "", ""},
      {R"({"small":{}})", "json: cannot unmarshal object into Go struct field Sample.small of type int32",
       "", 0, 0, "", ""},
      {"[]", "json: cannot unmarshal array into Go value of type lib.Sample", "", 0, 0, "", ""},
      {"true", "json: cannot unmarshal bool into Go value of type lib.Sample", "", 0, 0, "", ""},
      {"12", "json: cannot unmarshal number into Go value of type lib.Sample", "", 0, 0, "", ""},
      {"\"{}\"", "json: cannot unmarshal string into Go value of type lib.Sample", "", 0, 0, "", ""},
  };
  // Reading from the text and decoding a whole tree follow the same rules.
  for (auto* decode : {+[](std::string_view t, Sample& s) { return DecodeSample(t, s); }, &DecodeSampleTree}) {
    // The lambda in the list above drops the budget parameter, whose default a function pointer
    // would not carry. The unary plus turns it into a plain pointer, so that both entries have one
    // type.
    for (const auto& c : cases) {
      // A fresh target for each case, so that a field left over from an earlier one cannot pass
      // for a decoded value.
      Sample s;
      const base::Error err = decode(c.text, s);
      EXPECT_EQ(err.Text(), c.error) << c.text;
      // An error must also test as true exactly when it has a text, because callers branch on it.
      EXPECT_EQ(static_cast<bool>(err), !c.error.empty()) << c.text;
      EXPECT_EQ(s.name, c.name) << c.text;
      EXPECT_EQ(s.big, c.big) << c.text;
      EXPECT_EQ(s.count, c.count) << c.text;
      EXPECT_EQ(s.kelvin, c.kelvin) << c.text;
      EXPECT_EQ(s.inner.text, c.inner) << c.text;
    }
  }
}

// Members that no field names are passed over in the text, never built; the
// syntax check still covers them, so a fault inside one fails the whole text
// with the error it gives anywhere else, and nothing is set.
TEST(JsonDecode, SkippedMembersKeepTheSyntaxCheck) {
  // Depth inside a skipped member counts as well: the outer object plus 10001 arrays is over the
  // limit of 10000.
  const std::string deep = "{\"other\":" + std::string(10001, '[') + std::string(10001, ']') + ",\"name\":\"a\"}";
  // The faults sit before, between and after the known field. In the row with the unclosed string,
  // the quote that was meant to open "name" closes the string instead, so the n after it is
  // reported.
  const SyntaxCase invalid[] = {
      {R"({"name":"a","other":{"x":[1,2,]}})", "invalid character ']' looking for beginning of value"},
      {R"({"other":[1 2],"name":"a"})", "invalid character '2' after array element"},
      {R"({"other":{"k" 1},"name":"a"})", "invalid character '1' after object key"},
      {R"({"other":{"k":1 "j":2},"name":"a"})", "invalid character '\"' after object key:value pair"},
      {R"({"other":"\q","name":"a"})", "invalid character 'q' in string escape code"},
      {R"({"other":"\u00g0","name":"a"})", "invalid character 'g' in \\u hexadecimal character escape"},
      {"{\"other\":\"a\x01\",\"name\":\"a\"}", "invalid character '\\x01' in string literal"},
      {R"({"other":tru,"name":"a"})", "invalid character ',' in literal true (expecting 'e')"},
      {R"({"other":01,"name":"a"})", "invalid character '1' after object key:value pair"},
      {R"({"other":-,"name":"a"})", "invalid character ',' in numeric literal"},
      {R"({"other":"not closed,"name":"a"})", "invalid character 'n' after object key:value pair"},
      {R"({"name":"a","other":[{"x":"}"}])", "unexpected end of JSON input"},
      {R"({"name":"a","other":[]} [])", "invalid character '[' after top-level value"},
      {deep, "invalid character '[' exceeded max depth"},
  };
  for (const auto& c : invalid) {
    Sample s;
    // A marker value. Some rows name the field before the fault, so a decoder that stored as it
    // went would leave "a" here.
    s.name = "before";
    EXPECT_EQ(DecodeSample(c.text, s).Text(), c.error) << c.text.substr(0, 60);
    // Parse builds the member that the decoder passes over, and must find the same fault at the
    // same byte.
    EXPECT_EQ(json::Parse(c.text).Err().Text(), c.error) << c.text.substr(0, 60);
    EXPECT_EQ(s.name, "before") << c.text.substr(0, 60);
  }

  // Skipped values that look like the end of their container, or like a
  // field, to a careless scanner.
  const std::string nested = "{\"other\":" + std::string(9999, '[') + std::string(9999, ']') + ",\"name\":\"deep\"}";
  const struct {
    std::string text;
    std::string name;
    std::string inner;
  } valid[] = {
      {R"({"other":"}\"]\\","name":"a"})", "a", ""},
      {R"({"o}ther\"":{"name":"x"},"name":"a"})", "a", ""},
      {R"({"other":[{"name":"x"},"\u0022name\u0022:1"],"name":"a"})", "a", ""},
      {R"({"inner":{"other":{"text":"x"},"text":"t"},"other":{"inner":{"text":"y"}}})", "", "t"},
      {R"({"other":[1.5e-3,-0,true,false,null,{},[]],"name":"a","tail":{"a":[{"b":"]"}]}})", "a", ""},
      {R"({"\u006eame":"escaped key","\u006eamee":"no"})", "escaped key", ""},
      {"{\"name" + std::string(1000, 'e') + "\":\"long key\",\"name\":\"a\"}", "a", ""},
      {" {\n\"other\" :\t[ 1 , 2 ] ,\r\"name\" : \"a\" } ", "a", ""},
      {nested, "deep", ""},
  };
  for (const auto& c : valid) {
    // One target for each route; both must end up with the same values.
    Sample s, tree;
    EXPECT_FALSE(DecodeSample(c.text, s)) << c.text.substr(0, 60);
    EXPECT_FALSE(DecodeSampleTree(c.text, tree)) << c.text.substr(0, 60);
    EXPECT_EQ(s.name, c.name) << c.text.substr(0, 60);
    EXPECT_EQ(s.inner.text, c.inner) << c.text.substr(0, 60);
    EXPECT_EQ(tree.name, c.name) << c.text.substr(0, 60);
  }
}

// The budget counts what the reader builds or hands out, in decoded bytes;
// a member nobody reads costs nothing however large it is.
TEST(JsonDecode, Budget) {
  // 1 + 2^20 zeros, about 2 MB of text at two bytes an element, which would take far more as a
  // tree.
  std::string zeros = "[0";
  for (int i = 0; i < (1 << 20); ++i) zeros += ",0";
  zeros += "]";
  // The zeros sit under a key Sample does not have, so only the two bytes of "ab" are counted: a
  // budget of 2 is enough and 1 is not.
  const std::string amplified = R"({"x":)" + zeros + R"(,"name":"ab"})";
  // Builds the expected error, which quotes the budget that was given and not the amount needed.
  const auto over = [](size_t n) {
    return "json: value needs more memory than the reader's budget of " + std::to_string(n) + " bytes";
  };
  const struct {
    std::string text;
    // The limit is inclusive: "abcd" fits in 4 and fails with 3. The count adds up over the
    // members: "ab" and then "cd" need 4, so with 3 the second is refused and the first stays in
    // place.
    size_t budget;
    std::string error;
    std::string name;  // after decoding into a Sample named "before"
  } cases[] = {
      {amplified, 2, "", "ab"},
      {amplified, 1, over(1), "before"},
      {R"({"name":"abcd"})", 4, "", "abcd"},
      {R"({"name":"abcd"})", 3, over(3), "before"},
      // Decoded bytes count, not the literal's: an escape is one byte, an
      // invalid byte three (U+FFFD).
      {R"({"name":"\u0041\u0042"})", 2, "", "AB"},
      {"{\"name\":\"\xff\"}", 2, over(2), "before"},
      // Every member handed out counts, also one that a later one replaces,
      // and a number as written.
      {R"({"name":"ab","name":"cd"})", 3, over(3), "ab"},
      {R"({"big":12345,"name":"a"})", 4, over(4), "before"},
      // The budget stops decoding and is the error, even after a mismatch.
      {R"({"small":"x","name":"abc","big":1})", 2, over(2), "before"},
      // A top-level string counts too.
      {R"("abcdef")", 2, over(2), "before"},
      // A syntax error is found before anything is counted.
      {R"({"name":"abcdef"} x)", 1, "invalid character 'x' after top-level value", "before"},
  };
  for (const auto& c : cases) {
    Sample s;
    // Tells a field that was never reached from one set to an empty string.
    s.name = "before";
    EXPECT_EQ(DecodeSample(c.text, s, c.budget).Text(), c.error) << c.text.substr(0, 40) << " " << c.budget;
    EXPECT_EQ(s.name, c.name) << c.text.substr(0, 40) << " " << c.budget;
  }

  // A whole tree costs its nodes too.
  EXPECT_EQ(json::Parse(amplified, 1 << 20).Err().Text(), over(1 << 20));
  EXPECT_EQ(json::Parse(amplified).Err().Text(), over(json::kDefaultBudget)) << "a million numbers make a tree of 100 MB";
  // Even an empty array costs something, because the root is a node.
  EXPECT_EQ(json::Parse("[]", 0).Err().Text(), over(0));
  EXPECT_TRUE(json::Parse(R"({"a":[1,"x"]})", 1024).Ok());
}

// The fault comes after the object has closed, when both fields have already been read in full, so
// storing has to wait until the whole text is known to be valid.
TEST(JsonDecode, SyntaxErrorLeavesTargetUntouched) {
  Sample s;
  s.name = "before";
  EXPECT_EQ(DecodeSample(R"({"name":"after","big":1} x)", s).Text(),
            "invalid character 'x' after top-level value");
  EXPECT_EQ(s.name, "before");
  EXPECT_EQ(s.big, 0);
}

TEST(JsonWrite, Escaping) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"plain / text", R"("plain / text")"},
      {"\"\\", R"("\"\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaa", "\"\\u2028\\u2029\xe2\x80\xaa\""},
      {"a\xff" "b\xe2\x82", R"("a\ufffdb\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    // Starts with a character so that the check shows the call appends and does not overwrite.
    std::string out = "x";
    json::AppendQuoted(out, c.in);
    EXPECT_EQ(out, "x" + c.out) << c.in;
    // What the writer escapes reads back as the same text (valid UTF-8 input).
    if (c.out.find("ufffd") == std::string::npos) {
      auto back = json::Parse(c.out);
      ASSERT_TRUE(back.Ok()) << c.out;
      EXPECT_EQ(back->text, c.in);
    }
  }
}

// One sequence of calls for both layouts. The caller gives no commas, colons or line breaks; the
// writer derives them from the order of calls, so each Key has to be followed by exactly one value
// and each Begin matched by its End.
void WriteSampleTree(json::Writer& w) {
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(-1);
  // The largest 64-bit unsigned value, which would not survive a detour through a signed integer
  // or a double.
  w.Uint(18446744073709551615u);
  // Takes the number as text and writes it unchanged: 1.5e3 does not become 1500.
  w.Number("1.5e3");
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.Key("b<");
  w.BeginObject();
  w.Key("c");
  w.Bool(true);
  w.Key("d");
  w.Null();
  w.EndObject();
  w.Key("e");
  w.String("x");
  w.EndObject();
}

TEST(JsonWrite, CompactAndIndented) {
  // Without an argument the writer puts no white space between tokens.
  json::Writer compact;
  WriteSampleTree(compact);
  EXPECT_EQ(compact.Text(),
            R"({"a":[-1,18446744073709551615,1.5e3,{},[]],"b\u003c":{"c":true,"d":null},"e":"x"})");

  // The argument is the number of spaces for each level. Empty containers stay on one line as {}
  // and [], and no newline follows the last brace.
  json::Writer indented(4);
  WriteSampleTree(indented);
  EXPECT_EQ(indented.Take(),
            "{\n"
            "    \"a\": [\n"
            "        -1,\n"
            "        18446744073709551615,\n"
            "        1.5e3,\n"
            "        {},\n"
            "        []\n"
            "    ],\n"
            "    \"b\\u003c\": {\n"
            "        \"c\": true,\n"
            "        \"d\": null\n"
            "    },\n"
            "    \"e\": \"x\"\n"
            "}");

  // An empty object at the top gets no line break either, even with indentation on.
  json::Writer empty(2);
  empty.BeginObject();
  empty.EndObject();
  EXPECT_EQ(empty.Text(), "{}");

  // A lone scalar is a complete document and needs no container around it.
  json::Writer scalar(4);
  scalar.String("top");
  EXPECT_EQ(scalar.Text(), R"("top")");
}

}  // namespace
