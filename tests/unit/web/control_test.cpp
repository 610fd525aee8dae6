/*
 * Checks control token generation, the base64url encoder and the cookie string as pure string
 * results, with no server involved.
 */
#include "web/control.h"

#include <gtest/gtest.h>

#include <set>

namespace halvane::web {
namespace {

TEST(ControlToken, IsUrlSafeBase64WithoutPaddingOf32RandomBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string token = make_control_token();
    // 32 bytes encode as ten full 3-byte groups (40 characters) plus 2 leftover bytes (3
    // characters), with no trailing '='.
    EXPECT_EQ(token.size(), 43u);
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << token;
    seen.insert(token);
  }
  // The set drops duplicates, so one repeated token would lower the count.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(ControlToken, Base64UrlMatchesTheStandardAlphabetAndDropsPadding) {
  struct Case {
    std::string bytes, text;
  };
  // Lengths 0 to 4 cover each remainder modulo 3; the last case splits into 62, 63, 62, 63,
  // hitting both URL-specific characters.
  for (const auto& c : std::vector<Case>{{"", ""},
                                        {"f", "Zg"},
                                        {"fo", "Zm8"},
                                        {"foo", "Zm9v"},
                                        {"foob", "Zm9vYg"},
                                        {std::string("\xfb\xff\xbf", 3), "-_-_"}})
    EXPECT_EQ(base64url(c.bytes), c.text) << c.text;
}

TEST(ControlToken, TheCookieIsHttpOnlyStrictAndSiteWide) {
  EXPECT_EQ(control_cookie("abc"), "halvane_local_token=abc; HttpOnly; Path=/; SameSite=Strict");
}

}  // namespace
}  // namespace halvane::web
