#pragma once

#include <string>
#include <string_view>

namespace Xapian {
class MSet;
class Stem;
}  // namespace Xapian

// How the search index sees text: case and accents folded, and snippets of the text
// as written with the words a query matched marked.
namespace marrow::service {

// Case and accents folded away, so "Café" finds "cafe"; bytes that are not UTF-8
// are kept as they are.
std::string FoldText(std::string_view text);

// A snippet of text (a section as written) for a hit of mset: HTML-escaped, the
// matched words in <mark> (every mark closed, a phrase cut at the end marked as far as
// it is shown), "…" where text was left out. Terms are matched on the folded text, so
// "cafe" marks "Café".
std::string MarkedSnippet(const Xapian::MSet& mset, std::string_view text,
                          const Xapian::Stem& stemmer);

}  // namespace marrow::service
