#pragma once

#include <string_view>

// What a name in the library is. Every part of the system that looks at the library
// (its walk, the overview, the history, the search index, the export and import, the
// change feed's listeners, the checks of names a request gives) asks this one rule.
namespace marrow::service {

enum class EntryKind {
  kEntry,     // a document's source, or a folder
  kPage,      // a source's rendered HTML: the source's name with ".html" after it
  kOrdering,  // a folder's ordering file, ".ordered"
  kHidden,    // any other name that starts with "." (the visit counter, a write under way):
              // never part of the library, and a hidden folder hides what it holds
};

EntryKind KindOf(std::string_view name);

// The suffix that makes a page of a source's name.
inline constexpr std::string_view kPageSuffix = ".html";

}  // namespace marrow::service
