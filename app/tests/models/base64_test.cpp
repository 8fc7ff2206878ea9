/*
 * Pins the exact text the base64 encoders give, the input their decoders turn away with an empty
 * optional, and which byte sequences count as strict UTF-8. The URL form differs from the standard
 * one in two alphabet characters and in carrying no padding.
 */
#include "base/codec/base64.h"

#include <gtest/gtest.h>

namespace halvyn {
namespace {

TEST(Base64Test, Rfc4648Vectors) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64Encode(plain), encoded);
    EXPECT_EQ(base64Decode(encoded), plain);
    std::string url = encoded;
    while (!url.empty() && url.back() == '=') url.pop_back();
    EXPECT_EQ(base64UrlEncode(plain), url);
    EXPECT_EQ(base64UrlDecode(url), plain);
  }
  // The length is given because these are raw bytes: split into sixes they are 62, 63, 62, 63, the
  // two values whose characters differ between the alphabets.
  const std::string binary("\xfb\xff\xbf", 3);
  EXPECT_EQ(base64Encode(binary), "+/+/");
  EXPECT_EQ(base64UrlEncode(binary), "-_-_");
}

TEST(Base64Test, StrictDecodersRefuseWhatLenientOnesAccept) {
  // Zh== is refused because h is 33, whose low four bits fall past the single byte and must be
  // zero.
  for (const char* text : {"Zg", "Zg=", "Zm9v\n", " Zm9v", "Zm 9v",
                           "Zg==Zg==", "Z===", "Zh==", "Zm9=", "-_-_", "Zm9v====", "Zm9vYg=\x00"}) {
    EXPECT_FALSE(base64Decode(text).has_value()) << text;
  }
  for (const char* text : {"Zg==", "Zh", "Z", "+/+/", "Zm9v=", "Zm 9v"}) {
    EXPECT_FALSE(base64UrlDecode(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace halvyn

#include "base/codec/utf8.h"

namespace halvyn {
namespace {

TEST(Utf8Test, StrictValidation) {
  for (const char* ok :
       {"", "plain", "\xc3\xa9", "\xe6\x8e\xa7", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf"}) {
    EXPECT_TRUE(isStrictUtf8(ok)) << ok;
  }
  // ed a0 80 would be a surrogate, and f4 90 80 80 lies one past U+10FFFF.
  for (const char* bad : {"\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                          "\xe6\x8e", "\x80", "\xff", "\xf0\x9f\x98"}) {
    EXPECT_FALSE(isStrictUtf8(bad)) << bad;
  }
}

}  // namespace
}  // namespace halvyn
