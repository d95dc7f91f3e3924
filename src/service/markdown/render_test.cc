/*
 * Checks the renderer on two points: which destinations IsUnsafeDestination refuses, and how
 * RenderHtml writes custom nodes. The first runs a table of destinations through the check. The
 * second parses a short source, hangs custom nodes into the resulting tree by hand and compares
 * the whole HTML, so a stray line end or a missing escape fails it too.
 */
#include "service/markdown/render.h"

#include <memory>

#include <gtest/gtest.h>

#include "service/markdown/parse.h"

namespace marrow::service::markdown {
namespace {

TEST(IsUnsafeDestinationTest, ScriptFileAndNonImageDataSchemesInAnyCase) {
  const struct {
    std::string_view url;
    bool want;
  } cases[] = {
      {"javascript:alert(1)", true},
      {"JaVaScRiPt:x", true},
      {"vbscript:x", true},
      {"FILE:///etc/passwd", true},
      {"data:text/html,x", true},
      {"data:", true},
      {"data:image/bmp;base64,AA", true},
      {"data:image/png", true},  // the type must end with ";"
      {"data:image/png;base64,AA", false},
      {"DATA:IMAGE/JPEG;x", false},
      {"data:image/gif;x", false},
      {"data:image/webp;x", false},
      {"data:image/svg+xml;x", false},
      {" javascript:x", false},  // a destination cannot start with a blank; no scheme
      {"https://example.com/javascript:x", false},
      {"/relative", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUnsafeDestination(c.url), c.want) << c.url;
}

// Embeds attach as custom nodes: their texts are written as they are around their
// children, and inside an image's alt text only the children's plain text counts.
TEST(RenderHtmlTest, CustomNodesWriteTheirTextsAroundTheirChildren) {
  // The first paragraph ends with the image, so its last child is the image node; "last" is the
  // second paragraph.
  ParsedMarkdown parsed = ParseMarkdown("before ![alt *x*](/i.png)\n\nlast\n");
  cmark_node* paragraph = cmark_node_first_child(parsed.document.get());
  cmark_node* image = cmark_node_last_child(paragraph);

  // Put inside the image's children: its on-enter text must not show up in the alt attribute,
  // while the text below it must.
  cmark_node* in_alt = cmark_node_new(CMARK_NODE_CUSTOM_INLINE);
  cmark_node_set_on_enter(in_alt, "<never>");
  cmark_node* alt_text = cmark_node_new(CMARK_NODE_TEXT);
  cmark_node_set_literal(alt_text, " & more");
  cmark_node_append_child(in_alt, alt_text);
  cmark_node_append_child(image, in_alt);

  cmark_node* inline_node = cmark_node_new(CMARK_NODE_CUSTOM_INLINE);
  cmark_node_set_on_enter(inline_node, "\n<!-- hint -->\n");
  cmark_node_set_on_exit(inline_node, "<div class=\"x\"></div>");
  cmark_node* text = cmark_node_new(CMARK_NODE_TEXT);
  cmark_node_set_literal(text, "a<b");
  cmark_node_append_child(inline_node, text);
  // A sibling of the image, not a child, so its texts are written in full.
  cmark_node_insert_after(image, inline_node);

  cmark_node* block = cmark_node_new(CMARK_NODE_CUSTOM_BLOCK);
  cmark_node_set_on_enter(block, "<section>");
  cmark_node_set_on_exit(block, "</section>");
  // Taken before the block goes in; afterwards the paragraph's next node would be the block
  // itself.
  cmark_node* last = cmark_node_next(paragraph);
  cmark_node_insert_before(last, block);
  // Appending unlinks the paragraph from its old place first, so it moves into the block and is
  // rendered once.
  cmark_node_append_child(block, last);

  std::string html;
  RenderHtml(parsed.document.get(), html);
  EXPECT_EQ(html,
            "<p>before <img src=\"/i.png\" alt=\"alt x &amp; more\">\n<!-- hint -->\n"
            "a&lt;b<div class=\"x\"></div></p>\n"
            "<section>\n<p>last</p>\n</section>\n");
}

}  // namespace
}  // namespace marrow::service::markdown
