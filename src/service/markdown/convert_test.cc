#include "service/markdown/convert.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace marrow::service::markdown {
namespace {

using namespace std::string_view_literals;

std::string convert(std::string_view source) {
  auto html = ConvertMarkdown(source);
  EXPECT_TRUE(html) << html.error().Text();
  return html ? *html : std::string();
}

std::vector<std::string> headingIds(const std::string& html) {
  std::vector<std::string> ids;
  static constexpr std::string_view kId = " id=\"";
  for (size_t at = html.find(kId); at != std::string::npos; at = html.find(kId, at)) {
    at += kId.size();
    ids.push_back(html.substr(at, html.find('"', at) - at));
  }
  return ids;
}

// The parser reports where a setext heading ends only roughly (on its underline at the
// end of the document, on the line after it otherwise), so the last text line is
// worked out from what follows.
const struct {
  std::string_view source, want;
} kHeadingCases[] = {
    {"Foo\nbar\n===", "bar"},
    {"Foo\nbar\n===\n", "bar"},
    {"Foo\nbar\n===\n\n", "bar"},
    {"Foo\nbar\n===\n  \n", "bar"},
    {"Foo\nbar\n===\n---", "bar"},          // a rule on the document's last line
    {"Foo\nbar\n===\n[x-y]: /u\n", "bar"},  // a definition leaves no block behind
    {"Foo\nbar\n===\n\nbaz", "bar"},
    {"Foo\r\nbar\r\n===\r\n", "bar"},
    {"Foo\rbar\r===\rbaz\r", "bar"},
    {"> Foo\n> bar\n> ===\n>", "bar"},
    {"> foo\nbar\n===\n> ---", "heading"},  // the lazy "===" is the last text line
    {"- a\n  b\n  ---\n- c", "b"},
    {"1. Foo 2\n   ===\n", "foo-2"},  // the list marker is not part of the heading
    {"10. ## Foo ##\n", "foo"},
    {"\xEF\xBB\xBF"
     "1. # Foo",
     "foo"},              // columns count after the byte order mark
    {"# x\0y"sv, "x-y"},  // NUL reads as U+FFFD, which separates
};

TEST(ConvertMarkdownTest, IdComesFromTheLastSourceLineOfTheHeading) {
  for (const auto& c : kHeadingCases) {
    EXPECT_EQ(headingIds(convert(c.source)), std::vector<std::string>{std::string(c.want)})
        << c.source;
  }
}

TEST(ConvertMarkdownTest, EachConversionHasItsOwnRegistry) {
  EXPECT_EQ(headingIds(convert("# Intro\n")), std::vector<std::string>{"intro"});
  EXPECT_EQ(headingIds(convert("# Intro\n")), std::vector<std::string>{"intro"});
}

TEST(ConvertMarkdownTest, FiftyThousandEqualHeadingsGetDistinctIds) {
  constexpr int kCount = 50000;
  std::string source;
  for (int i = 0; i < kCount; ++i) source += "# Intro\n";
  const auto ids = headingIds(convert(source));
  ASSERT_EQ(ids.size(), static_cast<size_t>(kCount));
  EXPECT_EQ(ids[0], "intro");
  for (int i = 1; i < kCount; ++i) ASSERT_EQ(ids[i], "intro-" + std::to_string(i));
}

TEST(ConvertMarkdownTest, NulBecomesReplacementCharacterAndOtherBytesPassThrough) {
  EXPECT_EQ(convert("a\0b \xFF\xC3(\n"sv),
            "<p>a\xEF\xBF\xBD"
            "b \xFF\xC3(</p>\n");
}

// One parse gives both: the sections a conversion gives are those SplitSections reads,
// embeds (which rework the tree) and all.
TEST(ConvertMarkdownTest, GivesTheSectionsSplitSectionsReads) {
  // Embeds of every kind, a tweet among them, and images that stay images.
  const std::string media =
      "# Media\n\n![My *video*](https://www.youtube.com/watch?v=abc&t=1) after\n\n"
      "![a *b*](a.png \"T\") ![](pic.png?w=300px) ![](1:2)\n\n"
      "![A tweet](https://x.com/a/status/1?s=20)\n\n"
      "![](https://www.tradingview.com/chart/?symbol=NASDAQ%3AAAPL)\n";
  std::vector<std::string> sources = {
      "",
      "just text",
      "Lead *text*.\n\n# Intro\n\nA [link](http://x) and `code`.\n",
      "## Intro\n\n> quoted\n\n- one\n- two\n\n```\nfn main()\n```\n\n<div>raw</div>\n",
      media,
      std::string("a\0b \xFF\xC3(\n# \xF0\x9F\x98\x80 x\ny\n===\n\ntext\0\n"sv),
  };
  for (const auto& c : kHeadingCases) sources.emplace_back(c.source);
  for (const auto& source : sources) {
    std::vector<Section> sections;
    ConverterOptions options;
    options.cached_tweets_only = true;  // nothing leaves the machine
    auto html = ConvertMarkdown(source, options, &sections);
    ASSERT_TRUE(html) << source;
    EXPECT_EQ(sections, SplitSections(source)) << source;
  }
}

}  // namespace
}  // namespace marrow::service::markdown
