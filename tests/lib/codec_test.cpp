#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "lib/codec/base64.h"
#include "lib/codec/gunzip_stream.h"
#include "lib/codec/hex.h"
#include "lib/codec/zlib_reader.h"
#include "tests/support/proof.h"

namespace {

using namespace std::string_literals;

// ---- Base64

struct Base64Case {
  std::string text;
  std::string bytes;  // expected when ok
  int bad_at;         // expected error offset, or -1
};

TEST(DecodeBase64, Table) {
  const Base64Case cases[] = {
      {"", "", -1},
      {"QUJD", "ABC", -1},
      {"QUJDREVG", "ABCDEF", -1},
      {"QUI=", "AB", -1},
      {"QQ==", "A", -1},
      {"QR==", "A", -1},  // unused bits that are not zero are accepted
      {"+/+/", "\xfb\xff\xbf", -1},
      // line breaks anywhere, also between the two pad characters
      {"Q\r\nUJ\nD", "ABC", -1},
      {"\n\rQUJD\r\n", "ABC", -1},
      {"QQ=\r\n=\n", "A", -1},
      {"\r\n", "", -1},
      // characters outside the alphabet: their own offset
      {"QUJ!", "", 3},
      {"QU JD", "", 2},
      {"QU\x80" "D", "", 2},
      {"QUJD\t", "", 4},
      {"QUJD-_==", "", 4},  // the URL alphabet is not the standard one
      // "=" as the first or second character of a group
      {"=QUJ", "", 0},
      {"Q=UJ", "", 1},
      {"QUJD=", "", 4},
      // the text ends inside a group: the end less the letters read
      {"QUJ", "", 0},
      {"QUJDQ", "", 4},
      {"QUJDQUI", "", 4},
      {"QU\nJ", "", 1},  // line breaks are not letters: points before the group's end
      {"QUJDQU\n", "", 5},
      // one "=" where two are due
      {"QU=", "", 3},
      {"QU=\n", "", 4},
      {"QU=A", "", 2},
      {"QU=\nA", "", 3},
      // anything but line breaks after a padded group
      {"QU==QUJD", "", 4},
      {"QUI=\nQ", "", 5},
      {"QUI==", "", 4},
  };
  for (const auto& c : cases) {
    auto got = codec::DecodeBase64(c.text);
    if (c.bad_at < 0) {
      ASSERT_TRUE(got.Ok()) << "text " << testing::PrintToString(c.text) << ": " << got.Err().Text();
      EXPECT_EQ(*got, c.bytes) << testing::PrintToString(c.text);
    } else {
      ASSERT_FALSE(got.Ok()) << testing::PrintToString(c.text);
      EXPECT_EQ(got.Err().Text(), "illegal base64 data at input byte " + std::to_string(c.bad_at))
          << testing::PrintToString(c.text);
    }
  }
}

TEST(EncodeBase64, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(codec::EncodeBase64(bytes), text) << bytes;
}

TEST(Base64, AllByteValuesRoundTrip) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  bytes += "x";  // 257 bytes: the last group holds two, so one pad character
  const std::string text = codec::EncodeBase64(bytes);
  EXPECT_TRUE(text.ends_with("=") && !text.ends_with("==")) << text;
  auto got = codec::DecodeBase64(text);
  ASSERT_TRUE(got.Ok()) << got.Err().Text();
  EXPECT_EQ(*got, bytes);
}

// ---- hexadecimal

TEST(DecodeHexPrefix, Table) {
  const struct {
    std::string text;
    std::string bytes;
  } cases[] = {
      {"", ""},
      {"00ff7F80", "\x00\xff\x7f\x80"s},
      {"ABcdEf", "\xab\xcd\xef"},
      {"123456789", "\x12\x34\x56\x78"},     // lone last digit dropped
      {"1234z6789", "\x12\x34"},             // stops at the first bad pair
      {"12345g", "\x12\x34"},                // a bad second digit spoils the pair
      {"0x1234", ""},                        // no prefix is skipped
      {"12 34", "\x12"},
      {"1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(codec::DecodeHexPrefix(c.text), c.bytes) << c.text;
}

// ---- zlib

std::string Compress(const std::string& data) { return testing_support::Zlib(data); }

// A header with the given first byte and flags whose check bits make the
// 16-bit value a multiple of 31, as a valid header has.
std::string Header(unsigned cmf, unsigned flags) {
  unsigned flg = flags & 0xE0;
  flg |= (31 - ((cmf << 8) | flg) % 31) % 31;
  return {static_cast<char>(cmf), static_cast<char>(flg)};
}

std::string Pseudorandom(size_t n) {
  std::string s;
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245 + 12345;
    s.push_back(static_cast<char>(x >> 24));
  }
  return s;
}

constexpr size_t kBig = 1 << 20;

TEST(InflateZlib, Table) {
  const std::string text = "0123456789abcdef hello hello hello hello";
  const std::string z = Compress(text);
  const std::string deflate = z.substr(2, z.size() - 6);
  const std::string trailer = z.substr(z.size() - 4);
  std::string bad_sum = z;
  bad_sum.back() = static_cast<char>(bad_sum.back() ^ 1);

  const struct {
    const char* name;
    std::string stream;
    std::string result;  // the inflated text, or the error text
    bool ok;
  } cases[] = {
      {"plain", z, text, true},
      {"bytes after the trailer", z + "garbage", text, true},
      {"dictionary id of the empty dictionary", Header(0x78, 0x20) + "\x00\x00\x00\x01"s + deflate + trailer, text, true},
      {"smallest window", Header(0x08, 0) + deflate + trailer, text, true},
      {"empty", "", "unexpected EOF", false},
      {"one byte", "\x78", "unexpected EOF", false},
      {"header only", z.substr(0, 2), "unexpected EOF", false},
      {"not a zlib header", "hello world", "zlib: invalid header", false},
      {"check bits wrong", "\x78\x9d" + deflate + trailer, "zlib: invalid header", false},
      {"method 7", Header(0x77, 0) + deflate + trailer, "zlib: invalid header", false},
      {"window above 32K", Header(0x88, 0) + deflate + trailer, "zlib: invalid header", false},
      {"other dictionary", Header(0x78, 0x20) + "\x12\x34\x56\x78"s + deflate + trailer, "zlib: invalid dictionary", false},
      {"dictionary id cut short", Header(0x78, 0x20) + "\x00\x00"s, "unexpected EOF", false},
      {"data cut short", z.substr(0, 6), "unexpected EOF", false},
      {"no trailer", z.substr(0, z.size() - 4), "unexpected EOF", false},
      {"trailer cut short", z.substr(0, z.size() - 1), "unexpected EOF", false},
      {"altered trailer", bad_sum, "zlib: invalid checksum", false},
      // block type 3 does not exist: found in the first DEFLATE byte
      {"reserved block type", "\x78\x9c\x07"s, "flate: corrupt input before offset 1", false},
      {"reserved block type after dictionary id", Header(0x78, 0x20) + "\x00\x00\x00\x01\x07"s,
       "flate: corrupt input before offset 1", false},
      // a stored block whose length and its complement disagree: seen at the 5th byte
      {"stored length check", "\x78\x9c\x01\x05\x00\x00\x00"s + "abcde", "flate: corrupt input before offset 5", false},
      // a good first block, then a bad one: the offset counts all bytes read
      {"second block corrupt", "\x78\x9c\x00\x01\x00\xfe\xffx\x07"s, "flate: corrupt input before offset 7", false},
  };
  for (const auto& c : cases) {
    auto got = codec::InflateZlib(c.stream, kBig);
    if (c.ok) {
      ASSERT_TRUE(got.Ok()) << c.name << ": " << got.Err().Text();
      EXPECT_EQ(*got, c.result) << c.name;
    } else {
      ASSERT_FALSE(got.Ok()) << c.name;
      EXPECT_EQ(got.Err().Text(), c.result) << c.name;
    }
  }
}

TEST(InflateZlib, SizeBound) {
  const std::string data = Pseudorandom(5000);
  EXPECT_TRUE(codec::InflateZlib(Compress(data), 5000).Ok());
  auto over = codec::InflateZlib(Compress(data), 4999);
  ASSERT_FALSE(over.Ok());
  EXPECT_EQ(over.Err().Text(), "zlib: inflated data larger than 4999 bytes");

  // The bound is checked while inflating: a stream cut short long after the
  // bound is passed reports the bound, not the missing end.
  const std::string z = Compress(data);
  auto cut = codec::InflateZlib(z.substr(0, z.size() - 100), 1000);
  ASSERT_FALSE(cut.Ok());
  EXPECT_EQ(cut.Err().Text(), "zlib: inflated data larger than 1000 bytes");

  // A small stream that inflates to far more than the bound.
  const std::string bomb = Compress(std::string(8 * kBig, '0'));
  ASSERT_LT(bomb.size(), 10000u);
  auto big = codec::InflateZlib(bomb, kBig);
  ASSERT_FALSE(big.Ok());
  EXPECT_EQ(big.Err().Text(), "zlib: inflated data larger than 1048576 bytes");
}

TEST(InflateZlib, LargeOutputWithinBound) {
  // Output that needs the buffer to grow several times.
  const std::string data = Pseudorandom(300000);
  auto got = codec::InflateZlib(Compress(data), kBig);
  ASSERT_TRUE(got.Ok()) << got.Err().Text();
  EXPECT_EQ(*got, data);
}

// ---- gzip answers

std::string GzipOf(const std::string& plain) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, plain.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(GunzipStream, Table) {
  const std::string text = "{\"result\":{\"amount\":\"5\"}}" + std::string(3000, 'x');
  const std::string gz = GzipOf(text);
  auto flip = [](std::string s, std::size_t from_end) {
    s[s.size() - from_end] ^= 1;
    return s;
  };
  const std::string header = "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03"s;
  struct Case {
    std::string name, in, out, err;
  } cases[] = {
      {"one member", gz, text, ""},
      {"two members", gz + GzipOf("tail"), text + "tail", ""},
      {"nothing at all", "", "", ""},
      {"header cut", gz.substr(0, 5), "", "unexpected EOF"},
      {"data cut", gz.substr(0, gz.size() / 2), "", "unexpected EOF"},
      {"no trailer", gz.substr(0, gz.size() - 8), "", "unexpected EOF"},
      {"half a trailer", gz.substr(0, gz.size() - 3), "", "unexpected EOF"},
      {"second member cut", gz + GzipOf("tail").substr(0, 4), "", "unexpected EOF"},
      {"CRC altered", flip(gz, 8), "", "gzip: invalid checksum"},
      {"length altered", flip(gz, 1), "", "gzip: invalid checksum"},
      {"not gzip", "{\"result\":1}", "", "gzip: invalid header"},
      {"unknown method", "\x1f\x8b\x07"s + header.substr(3), "", "gzip: invalid header"},
      {"garbage after a member", gz + "garbage!!!!!", "", "gzip: invalid header"},
      {"corrupt data", header + "\xff\xff\xff\xff", "", "gzip: corrupt compressed data"},
  };
  for (const Case& c : cases) {
    // Whole, and a byte at a time as a slow network would give it.
    for (bool bytewise : {false, true}) {
      SCOPED_TRACE(c.name + (bytewise ? " (bytewise)" : ""));
      codec::GunzipStream g(1 << 20);
      std::string out;
      base::Error err;
      if (bytewise) {
        for (std::size_t i = 0; i < c.in.size() && !err; ++i) err = g.Feed(c.in.substr(i, 1), out);
      } else {
        err = g.Feed(c.in, out);
      }
      if (!err) err = g.Finish();
      EXPECT_EQ(err.Text(), c.err);
      if (c.err.empty()) {
        EXPECT_TRUE(out == c.out) << out.size() << " bytes out";
      }
      EXPECT_FALSE(g.TooLarge());
    }
  }
}

TEST(GunzipStream, SizeBound) {
  const std::string gz = GzipOf(std::string(100000, 'z'));
  {
    codec::GunzipStream g(100000);
    std::string out;
    EXPECT_FALSE(g.Feed(gz, out));
    EXPECT_FALSE(g.Finish());
    EXPECT_EQ(out.size(), 100000u);
  }
  codec::GunzipStream g(99999);
  std::string out;
  EXPECT_EQ(g.Feed(gz, out).Text(), "gzip: inflated data larger than 99999 bytes");
  EXPECT_TRUE(g.TooLarge());
  EXPECT_LE(out.size(), 99999u);
  // Nothing more is taken after a fault.
  EXPECT_TRUE(g.Feed("x", out));
}

}  // namespace
