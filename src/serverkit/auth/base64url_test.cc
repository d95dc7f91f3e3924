#include "serverkit/auth/base64url.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace serverkit::auth {
namespace {

TEST(Base64Url, RoundTripAndStrictness) {
  for (std::string_view s : {"", "f", "fo", "foo", "foob", "\xff\xfe\xfd"}) {
    const std::string enc = Base64UrlEncode(s);
    EXPECT_EQ(enc.find('='), std::string::npos);
    auto dec = Base64UrlDecode(enc);
    ASSERT_TRUE(dec) << s;
    EXPECT_EQ(*dec, s);
  }
  EXPECT_EQ(Base64UrlEncode("\xff\xfe\xfd"), "__79");
  EXPECT_FALSE(Base64UrlDecode("Zg=="));
  EXPECT_FALSE(Base64UrlDecode("Z+8/"));
  EXPECT_FALSE(Base64UrlDecode("Zm9vY"));
  // A bad character anywhere, in a whole group or in the tail, refuses the text.
  const std::string good = Base64UrlEncode("any carnal pleas");  // 22 characters
  for (size_t i = 0; i < good.size(); ++i) {
    for (char bad : {'=', '+', '/', '.', ' ', '\0', '\x80'}) {
      std::string text = good;
      text[i] = bad;
      EXPECT_FALSE(Base64UrlDecode(text)) << i << " " << int(bad);
    }
  }
  // The spare low bits of a tail are not looked at.
  EXPECT_EQ(Base64UrlDecode("Zh").value(), "f");
  EXPECT_EQ(Base64UrlDecode("Zm9").value(), "fo");
  EXPECT_EQ(Base64UrlDecode("Zm-").value(), "fo");
}

}  // namespace
}  // namespace serverkit::auth
