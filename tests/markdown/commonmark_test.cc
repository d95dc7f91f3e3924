// CommonMark 0.30's own examples, rendered without the embed pass (which turns
// images into players and adds hint comments; the embed golden files cover it) and
// compared with their expected HTML after accounting for the stored fragment's
// deliberate choices, and only those:
//   - raw HTML is omitted: each raw HTML element of the parsed tree is replaced, in
//     the expected HTML, by the omission comment (twice for a block that closes on a
//     later line);
//   - unsafe destinations are written empty;
//   - empty elements take the HTML form: <br>, <hr>, <img ...> without " /";
//   - headings carry an id and an anchor link, which are taken out of our output.
// An example that still differs must be listed, with its reason, in
// commonmark_differences.txt ("NUMBER reason" lines).
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "example_file.h"
#include "service/markdown/cmark_ptr.h"
#include "service/markdown/html_block.h"
#include "service/markdown/parse.h"
#include "service/markdown/render.h"

namespace marrow::markdown_test {
namespace {

namespace md = marrow::service::markdown;

constexpr std::string_view kOmitted = "<!-- raw HTML omitted -->";

std::map<int, std::string> loadDifferences(const std::string& path) {
  std::map<int, std::string> known;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    int number = 0;
    std::string reason;
    fields >> number;
    std::getline(fields >> std::ws, reason);
    known[number] = reason;
  }
  return known;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// An example's expected HTML with our deliberate choices applied, found by walking the
// parsed tree in document order alongside it; nullopt with a note in problem when an
// element of the tree cannot be found in it.
std::optional<std::string> expectedFor(std::string html, cmark_node* document,
                                       std::string& problem) {
  size_t cursor = 0;
  auto replaceNext = [&](std::string_view needle, std::string_view with) {
    const size_t at = html.find(needle, cursor);
    if (at == std::string::npos) {
      problem = "not in the expected HTML: " + std::string(needle);
      return false;
    }
    html.replace(at, needle.size(), with);
    cursor = at + with.size();
    return true;
  };
  // Moves past the next tag's destination attribute, emptying it when it is unsafe.
  auto destination = [&](std::string_view tag_start, cmark_node* node) {
    const size_t at = html.find(tag_start, cursor);
    if (at == std::string::npos) {
      problem = "no " + std::string(tag_start) + " in the expected HTML";
      return false;
    }
    const size_t value = at + tag_start.size();
    const size_t end = html.find('"', value);
    if (md::IsUnsafeDestination(cmark_node_get_url(node))) html.erase(value, end - value);
    cursor = value;
    return true;
  };

  md::IterPtr iter(cmark_iter_new(document));
  cmark_node* image = nullptr;  // inside an image only its alt text is written
  cmark_event_type event;
  while ((event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE) {
    cmark_node* node = cmark_iter_get_node(iter.get());
    if (image != nullptr) {
      if (node == image && event == CMARK_EVENT_EXIT) image = nullptr;
      continue;
    }
    if (event != CMARK_EVENT_ENTER) continue;
    bool ok = true;
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_HTML_BLOCK: {
        const std::string_view literal = cmark_node_get_literal(node);
        std::string comments = std::string(kOmitted) + "\n";
        if (md::HtmlBlockClosesOnLaterLine(literal)) comments += comments;
        ok = replaceNext(literal, comments);
        break;
      }
      case CMARK_NODE_HTML_INLINE:
        ok = replaceNext(cmark_node_get_literal(node), kOmitted);
        break;
      case CMARK_NODE_LINK:
        ok = destination("<a href=\"", node);
        break;
      case CMARK_NODE_IMAGE:
        ok = destination("<img src=\"", node);
        image = node;
        break;
      default:
        break;
    }
    if (!ok) return std::nullopt;
  }

  replaceAll(html, "<br />", "<br>");
  replaceAll(html, "<hr />", "<hr>");
  for (size_t at = html.find("<img "); at != std::string::npos; at = html.find("<img ", at + 1)) {
    const size_t close = html.find('>', at);
    if (close != std::string::npos && html.compare(close - 2, 2, " /") == 0) {
      html.erase(close - 2, 2);
    }
  }
  return html;
}

std::string withoutHeadingIds(const std::string& html) {
  static const std::regex open(R"(<h([1-6]) id="[^"]*">)");
  static const std::regex anchor(R"( <a class="anchor" href="#[^"]*">#</a></h([1-6])>)");
  return std::regex_replace(std::regex_replace(html, open, "<h$1>"), anchor, "</h$1>");
}

TEST(CommonMarkTest, EveryExampleRendersAsExpected) {
  const std::string examples_file = MKB_COMMONMARK_EXAMPLES;
  ASSERT_TRUE(std::filesystem::exists(examples_file))
      << "the CommonMark examples are missing (" << examples_file << "): run scripts/install-deps";
  auto examples = LoadExamples(examples_file, /*arrows_are_tabs=*/true);
  ASSERT_TRUE(examples) << examples.error().Text();
  ASSERT_EQ(examples->size(), 652u) << "not the examples of CommonMark 0.30";
  const auto known = loadDifferences(MKB_COMMONMARK_DIFFERENCES);

  int passed = 0;
  for (const Example& e : *examples) {
    md::ParsedMarkdown parsed = md::ParseMarkdown(e.markdown);
    std::string actual;
    md::RenderHtml(parsed.document.get(), actual);
    actual = withoutHeadingIds(actual);
    std::string problem;
    const auto expected = expectedFor(e.html, parsed.document.get(), problem);
    const bool same = expected && *expected == actual;
    const auto listed = known.find(e.number);
    if (listed != known.end()) {
      EXPECT_FALSE(same) << "example " << e.number << " passes now: take it out of "
                         << MKB_COMMONMARK_DIFFERENCES;
      continue;
    }
    passed += same;
    if (!expected) {
      ADD_FAILURE() << "example " << e.number << " (" << e.section << "): " << problem << "\n"
                    << e.markdown;
    } else {
      EXPECT_EQ(actual, *expected) << "example " << e.number << " (" << e.section << ")\n"
                                   << e.markdown;
    }
  }
  std::cout << passed << " of " << examples->size() << " examples pass, " << known.size()
            << " listed as known differences\n";
}

}  // namespace
}  // namespace marrow::markdown_test
