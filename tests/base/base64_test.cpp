/*
 * Checks that base64 text round-trips in both the padded standard alphabet and the unpadded URL
 * one, and that malformed input is refused at an exact byte offset. Encoder and decoder are each
 * held against literal strings, so a mistake common to both cannot cancel out. Failures are
 * compared by their full message, which makes the wording part of the contract.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace qvex::base {
namespace {

constexpr Base64Options kRawURL{Base64Alphabet::URL, false};

TEST(Base64, RoundTripsTheRFC4648Vectors) {
  // Three bytes make four characters; one left-over byte needs two characters and two need three,
  // filled up with = when padded. The last row splits into the 6-bit values 62, 63, 62, 63, where
  // the alphabets differ.
  struct Case {
    std::string plain, standard, rawURL;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      // The two alphabets differ in their last two characters only.
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(encodeBase64(c.plain), c.standard);
    EXPECT_EQ(encodeBase64(c.plain, kRawURL), c.rawURL);
    auto standard = decodeBase64(c.standard);
    ASSERT_TRUE(standard) << standard.error().message();
    EXPECT_EQ(*standard, c.plain);
    auto url = decodeBase64(c.rawURL, kRawURL);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(*url, c.plain);
  }
}

TEST(Base64, DecodingSkipsLineBreaksLikeGo) {
  for (const char* text : {"c3VyZQ==\r\n", "c3V\ryZ\nQ==", "c3VyZQ\n==", "c3VyZQ=\r\n\r\n="}) {
    auto r = decodeBase64(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, "sure");
  }
}

// Where the decoder gives up, in bytes of the input (-1: valid).
TEST(Base64, ReportsTheOffsetOfCorruptInput) {
  // A character that cannot stand where it is reports its own index: A=AA gives 1. Input that
  // stops inside a group reports the start of that group, so AAAAAA gives 4, but once valid
  // padding has begun it reports the input length, so AA= gives 3.
  struct Case {
    const char* text;
    int offset;
  };
  const Case cases[] = {
      {"", -1},
      {"\n", -1},
      {"AAA=\n", -1},
      {"AAAA\n", -1},
      {"!!!!", 0},
      {"====", 0},
      {"x===", 1},
      {"=AAA", 0},
      {"A=AA", 1},
      {"AA=A", 2},
      {"AA==A", 4},
      {"AAA=AAAA", 4},
      {"AAAAA", 4},
      {"AAAAAA", 4},
      {"A=", 1},
      {"A==", 1},
      {"AA=", 3},
      {"AA==", -1},
      {"AAA=", -1},
      {"AAAA", -1},
      {"AAAAAA=", 7},
      {"YWJjZA=====", 8},
      {"A!\n", 1},
      {"A=\n", 1},
      // The other alphabet's characters are corrupt input.
      {"ab-_", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = decodeBase64(c.text);
    if (c.offset < 0) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(),
                "illegal base64 data at input byte " + std::to_string(c.offset));
    }
  }
}

TEST(Base64, UnpaddedDecodingRefusesPadding) {
  auto r = decodeBase64("Zg==", kRawURL);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "illegal base64 data at input byte 2");
  auto single = decodeBase64("Zm9vY", kRawURL);  // one character cannot end a quantum
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().message(), "illegal base64 data at input byte 4");
}

}  // namespace
}  // namespace qvex::base
