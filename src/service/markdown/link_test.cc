/*
 * Checks both outcomes of ParseLink with one table each: addresses that come back encoded, and
 * addresses refused with an exact fault text.
 */
#include "service/markdown/link.h"

#include <gtest/gtest.h>

#include <string>

namespace marrow::service::markdown {
namespace {

// Characters Markdown destinations carry but the address grammar refuses are encoded,
// and the decoded parts give them back as written.
TEST(ParseLinkTest, EncodesWhatMarkdownAllows) {
  // host is compared with host and port together, so it includes ":8080" but no userinfo, and it
  // is empty for a relative address.
  struct Case {
    std::string in;
    std::string encoded;
    std::string host;
    std::string path;
  };
  const Case cases[] = {
      {"x y.png", "x%20y.png", "", "x y.png"},
      {"图.png", "%E5%9B%BE.png", "", "图.png"},
      {R"(a"b<c>|{}^`\d.png)", "a%22b%3Cc%3E%7C%7B%7D%5E%60%5Cd.png", "", R"(a"b<c>|{}^`\d.png)"},
      {"img[1].png", "img%5B1%5D.png", "", "img[1].png"},
      {"a.png#b#c", "a.png#b%23c", "", "a.png"},
      {"http://[::1]:8080/a b?q=[x]", "http://[::1]:8080/a%20b?q=%5Bx%5D", "[::1]:8080", "/a b"},
      {"https://user@www.youtube.com/watch?v=1", "https://user@www.youtube.com/watch?v=1",
       "www.youtube.com", "/watch"},
      {"//x.com/a", "//x.com/a", "x.com", "/a"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    auto link = ParseLink(c.in);
    // Stops the test at the first refusal, since the lines below dereference link.
    ASSERT_TRUE(link) << c.in << ": " << link.error().Text();
    EXPECT_EQ(std::string(link->buffer()), c.encoded) << c.in;
    EXPECT_EQ(std::string(link->encoded_host_and_port()), c.host) << c.in;
    EXPECT_EQ(link->path(), c.path) << c.in;
  }
}

TEST(ParseLinkTest, RefusesMalformedAddresses) {
  struct Case {
    std::string in;
    std::string fault;
  };
  const Case cases[] = {
      {"1:2", "colon in the first path segment of a relative address"},
      {"a/b%zz.png", R"(invalid percent-escape "%zz")"},
      {"100%", R"(invalid percent-escape "%")"},
      {"http://host:abc/x", R"(invalid port "abc")"},
      {"a\x01.png", "control character in address"},
      {"http://[::1/x", "malformed IP literal host"},
  };
  for (const auto& c : cases) {
    auto link = ParseLink(c.in);
    ASSERT_FALSE(link) << c.in << " parsed as " << link->buffer();
    EXPECT_EQ(link.error().Text(), c.fault) << c.in;
  }
}

}  // namespace
}  // namespace marrow::service::markdown
