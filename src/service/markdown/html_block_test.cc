/*
 * Runs a table of HTML block literals through HtmlBlockClosesOnLaterLine and compares each answer
 * with the expected one, printing the literal of a row that fails.
 */
#include "service/markdown/html_block.h"

#include <gtest/gtest.h>

namespace marrow::service::markdown {
namespace {

TEST(HtmlBlockClosesOnLaterLineTest, OnlyMarkerKindsClosedAfterTheirFirstLine) {
  // Rows closed on their first line want false: once the final line end is dropped, "<!-- note
  // -->\n" has no line break left, so the function returns before it looks for markers.
  const struct {
    std::string_view literal;
    bool want;
  } cases[] = {
      {"<!--\nnote\n-->\n", true},
      {"<!-- note -->\n", false},
      {"<!--\nnever closed\n", false},
      {"  <script>\nx\n</SCRIPT> tail\n", true},
      {"<pre class=\"x\">\ncode\n</textarea>\n", true},  // any of the four end tags closes
      {"<style>p{}</style>\n", false},
      {"<scripts>\nx\n</script>\n", false},  // another tag: ends at a blank line
      {"<textarea\n\nx\n</textarea>\n", true},
      {"<?php\necho 1;\n?>\n", true},
      {"<!DOCTYPE html\n>\n", true},
      {"<![CDATA[\nx\n]]>\r\n", true},
      {"<![CDATA[\r\nx\r\n]]>", true},
      {"<div>\n</div>\n", false},
      {"<custom>\n-->\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HtmlBlockClosesOnLaterLine(c.literal), c.want) << c.literal;
}

}  // namespace
}  // namespace marrow::service::markdown
