/*
 * Runs one document with lead text, repeated, setext and Chinese headings through SplitSections
 * and checks the ids and words of each section, then a source without headings and an empty one.
 */
#include "service/markdown/sections.h"

#include <gtest/gtest.h>

namespace marrow::service::markdown {
namespace {

TEST(Sections, CutAtHeadingsWithTheConvertersIds) {
  const auto s = SplitSections(
      "Lead *text* before.\n\n# Intro\n\nA [link text](http://x) and `code`.\n\n"
      "## Intro\n\n> quoted\n\n- one\n- two\n\n```\nfn main()\n```\n\n"
      "<div>raw html</div>\n\n"
      "Setext *emph*\n===\n\n![alt words](a.png)\n\n## 二、纵深防御\n\n中文内容\n");
  // The lead text and four headings make five sections.
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s[0].heading, "");
  EXPECT_EQ(s[0].id, "");
  EXPECT_EQ(s[0].text, "Lead text before.\n");
  EXPECT_EQ(s[1].heading, "Intro");
  EXPECT_EQ(s[1].id, "intro");
  EXPECT_EQ(s[1].level, 1);
  EXPECT_EQ(s[1].text, "A link text and code.\n");
  // The second "Intro" gets a suffix, so the two ids differ.
  EXPECT_EQ(s[2].id, "intro-1");
  // Quote, list items and code each end their line once; the raw div leaves nothing.
  EXPECT_EQ(s[2].text, "quoted\none\ntwo\nfn main()\n");
  EXPECT_EQ(s[3].heading, "Setext emph");
  EXPECT_EQ(s[3].text, "alt words\n");
  EXPECT_EQ(s[4].heading, "二、纵深防御");
  EXPECT_EQ(s[4].id, "二-纵深防御");
  EXPECT_EQ(s[4].text, "中文内容\n");
  // No heading at all: one section without heading; nothing at all: none.
  ASSERT_EQ(SplitSections("just text").size(), 1u);
  EXPECT_TRUE(SplitSections("").empty());
}

}  // namespace
}  // namespace marrow::service::markdown
