#include "base/base64.h"

#include <gtest/gtest.h>

namespace loomwise {
namespace {

TEST(Base64, KnownAnswersRoundTrip) {
  // RFC 4648, section 10.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, coded] : cases) {
    EXPECT_EQ(base64_encode(plain), coded);
    EXPECT_EQ(base64_decode(coded), std::string(plain)) << coded;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
  EXPECT_EQ(base64url_decode(base64url_encode(all)), all);
}

TEST(Base64, RefusesAnythingButTheCanonicalForm) {
  const std::string_view refused[] = {
      "Zm9v\nYmFy",                   // line break inside
      "Zm9vYg",                       // padding missing
      "Zm9vYg=",                      // padding short
      "Zm9vYmE",                      // padding missing (one)
      "data:application/pdf;base64,Zm9v",  // address prefix
      " Zm9v",                        // white space is the caller's business
      "Zh==",                         // spare bits not zero ("Zg==" is canonical)
      "Zm9=",                         // spare bits not zero ("Zm8=" is canonical)
      "Zg==Zg==",                     // padding in the middle
      "Z===",                         // three padding characters
      "====",
      "Zm-v",                         // URL-safe character
      "Zm_v",
      "Zm9v\xc3\xa9",                 // non-ASCII
  };
  for (std::string_view text : refused) EXPECT_FALSE(base64_decode(text)) << text;
}

TEST(Base64, UrlSafeFormWithoutPadding) {
  // The PKCE S256 example of RFC 7636, appendix B.
  const std::string digest = {
      '\x13', '\xd3', '\x1e', '\x96', '\x1a', '\x1a', '\xd8', '\xec', '\x2f', '\x16', '\xb1',
      '\x0c', '\x4c', '\x98', '\x2e', '\x08', '\x76', '\xa8', '\x78', '\xad', '\x6d', '\xf1',
      '\x44', '\x56', '\x6e', '\xe1', '\x89', '\x4a', '\xcb', '\x70', '\xf9', '\xc3'};
  EXPECT_EQ(base64url_encode(digest), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  EXPECT_EQ(base64url_decode("-_8"), std::string("\xfb\xff"));
  EXPECT_EQ(base64url_decode("eyJleHAiOjF9"), std::string(R"({"exp":1})"));
  for (std::string_view text : {"Zg==", "Zm8=", "+/8", "Z", "Zh", "Zm9", "a.b"})
    EXPECT_FALSE(base64url_decode(text)) << text;
}

}  // namespace
}  // namespace loomwise
