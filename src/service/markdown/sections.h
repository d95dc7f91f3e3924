#pragma once

#include <string>
#include <string_view>
#include <vector>

struct cmark_node;

// A document cut at its headings, as search indexes it.
namespace marrow::service::markdown {

struct Section {
  std::string heading;  // the heading's text; empty for what comes before the first one
  std::string id;       // the heading's id as the converter gives it; empty likewise
  int level = 0;        // 1 to 6; 0 before the first heading
  // The words of the section's paragraphs, lists, quotes, link texts, image
  // descriptions and code, in order, separated by blanks and line ends.
  std::string text;

  friend bool operator==(const Section&, const Section&) = default;
};

// The sections of source in document order, read from the converter's own parse tree
// (so ids are those of the stored HTML). Raw HTML is left out, as the HTML omits it.
// A part before the first heading is a section only when it has text.
std::vector<Section> SplitSections(std::string_view source);

// The sections of a tree as ParseMarkdown gives it (parse.h), before anything else
// changes it: what SplitSections gives for its source. ConvertMarkdown takes them from
// its own parse when asked (convert.h).
std::vector<Section> SectionsOf(cmark_node* document);

}  // namespace marrow::service::markdown
