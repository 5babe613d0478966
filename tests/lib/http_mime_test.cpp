// Content types by extension and by sniffing.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "lib/http/files/mime.h"

namespace {

// The extension is passed with its dot and matched without regard to case. An empty or unknown one
// gives an empty string, not a default type.
TEST(TypeByExtension, BuiltinAndCase) {
  EXPECT_EQ(http::TypeByExtension(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(http::TypeByExtension(".js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(http::TypeByExtension(".css"), "text/css; charset=utf-8");
  EXPECT_EQ(http::TypeByExtension(".json"), "application/json");
  EXPECT_EQ(http::TypeByExtension(".PNG"), "image/png");
  EXPECT_EQ(http::TypeByExtension(".Svg"), "image/svg+xml");
  EXPECT_EQ(http::TypeByExtension(""), "");
  EXPECT_EQ(http::TypeByExtension(".no-such-extension"), "");
}

// Loaded entries land in state that TypeByExtension reads without being handed a table, so the
// file uses made-up rn extensions that no other lookup here depends on.
TEST(TypeByExtension, MimeTypesFile) {
  std::string path = ::testing::TempDir() + "/mime.types.test";
  {
    // The inner block closes the stream, which flushes the text to disk before LoadMimeTypesFile
    // opens the path.
    std::ofstream out(path);
    out << "# a comment line\n"
        << "text/x-rn-test rntxt RnUp # trailing comment rnignored\n"
        << "application/x-rn-bin rnbin\n"
        << "text/x-rn-cs; charset=latin1 rncs\n"
        << "text/x-rn-override html\n"  // the built-in entry keeps precedence
        << "lonely\n"
        // Two types for one extension in two letter cases: the exact spelling
        // finds its own line, any other spelling the last line.
        << "text/x-rn-a rnmix\n"
        << "text/x-rn-b RNMIX\n";
  }
  http::LoadMimeTypesFile(path);
  // The file can go at once: the lookups below must work from what was loaded, not from the disk.
  std::remove(path.c_str());
  // A text type listed without a charset gets utf-8 added, while the application type of .rnbin
  // stays as written.
  EXPECT_EQ(http::TypeByExtension(".rntxt"), "text/x-rn-test; charset=utf-8");
  EXPECT_EQ(http::TypeByExtension(".RNTXT"), "text/x-rn-test; charset=utf-8");
  EXPECT_EQ(http::TypeByExtension(".RnUp"), "text/x-rn-test; charset=utf-8");
  EXPECT_EQ(http::TypeByExtension(".rnup"), "text/x-rn-test; charset=utf-8");
  // Everything behind the # is a comment, so a word there is not taken as an extension.
  EXPECT_EQ(http::TypeByExtension(".rnignored"), "");
  EXPECT_EQ(http::TypeByExtension(".rnbin"), "application/x-rn-bin");
  EXPECT_EQ(http::TypeByExtension(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(http::TypeByExtension(".rnmix"), "text/x-rn-a; charset=utf-8");
  EXPECT_EQ(http::TypeByExtension(".RNMIX"), "text/x-rn-b; charset=utf-8");
  EXPECT_EQ(http::TypeByExtension(".RnMix"), "text/x-rn-b; charset=utf-8");
}

// The extension starts at the last dot behind the last slash. In "/a.d/b" the dot belongs to the
// directory, and in "/a.png/" the last segment is empty, so both give nothing.
TEST(Extension, LastSegmentOnly) {
  EXPECT_EQ(http::Extension("/a/b.tar.gz"), ".gz");
  EXPECT_EQ(http::Extension("/a.d/b"), "");
  EXPECT_EQ(http::Extension("/a.png/"), "");
  EXPECT_EQ(http::Extension("x."), ".");
  EXPECT_EQ(http::Extension(""), "");
}

// Blanks before markup are skipped and tag names match in either case. The two ftyp rows differ in
// their brands: names starting with mp4 make it a video, iso names alone do not.
TEST(DetectContentType, Signatures) {
  using namespace std::string_literals;
  struct Case {
    // Rows with NUL bytes need the s suffix, or the data would end at the first NUL. The literals
    // split after \x18 because a hex escape would otherwise swallow the "f" of "ftyp" as another
    // digit.
    std::string data;
    const char* want;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"hello world\n", "text/plain; charset=utf-8"},
      {"\x01\x02 binary", "application/octet-stream"},
      {"<HtMl><b>x", "text/html; charset=utf-8"},
      {" \n\t<!DOCTYPE html>", "text/html; charset=utf-8"},
      {"<p>para", "text/html; charset=utf-8"},
      {"<pre>not html", "text/plain; charset=utf-8"},  // "<p" must end the tag name
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<html", "text/plain; charset=utf-8"},  // needs a byte after the tag name
      {"  <?xml version", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"\xFF\xFE", "text/plain; charset=utf-8"},  // too short for the mark's pattern: plain text
      {"GIF89a...", "image/gif"},
      {"\x89PNG\r\n\x1a\n\0\0"s, "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\0\0\0WAVEfmt "s, "audio/wave"},
      {"\0\0\0\x18" "ftypmp42\0\0\0\0mp41isom"s, "video/mp4"},
      {"\0\0\0\x18" "ftypisom\0\0\0\0isomiso2"s, "application/octet-stream"},
      {"wOF2abcd", "font/woff2"},
      {"\x1f\x8b\x08\0"s, "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"\0asm\x01\0\0\0"s, "application/wasm"},
      {"ID3\x03", "audio/mpeg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(http::DetectContentType(c.data), c.want);
  }
  // Only the first 512 bytes count.
  EXPECT_EQ(http::DetectContentType(std::string(512, 'a') + "\x01"), "text/plain; charset=utf-8");
  // Behind 511 letters the control byte is the 512th and last byte looked at; behind 512 letters
  // it is out of reach.
  EXPECT_EQ(http::DetectContentType(std::string(511, 'a') + "\x01"), "application/octet-stream");
}

}  // namespace
