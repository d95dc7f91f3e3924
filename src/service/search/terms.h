#pragma once

#include <xapian.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/markdown/sections.h"

// The room's own: what the index makes of a document. Each section is a Xapian
// document of its own, its words weighted by where they stand, with boolean terms for
// its document and every folder above it, the record its hits are shown from, and its
// words offered to the spelling dictionary.
namespace marrow::service::search_internal {

// Weights of where a word stands: file names and headings say more than text.
inline constexpr Xapian::termcount kNameWeight = 5;
inline constexpr Xapian::termcount kHeadingWeight = 3;

// A stemmer keeps state while it works: one for each thread.
const Xapian::Stem& Stemmer();

// Boolean terms: the document, and every folder it lies in (for forgetting a
// folder); digests keep them within Xapian's term length whatever the path.
std::string DocumentTerm(std::string_view path);
std::string FolderTerm(std::string_view path);

using SpellingWords = std::vector<std::pair<std::string, Xapian::termcount>>;

// The spelling dictionary of a pass. Each word costs the index far more than the
// occurrences of a known one, so a word joins it once a second section uses it: a
// word of one section is seldom the correction someone looks for.
class SpellingTally {
 public:
  // Appends the words doc adds to the dictionary, with their counts, to out.
  void Note(const Xapian::Document& doc, SpellingWords& out);

 private:
  struct Seen {
    Xapian::termcount sections = 0;
    Xapian::termcount freq = 0;
  };
  std::unordered_map<std::string, Seen> seen_;
};

// A document's sections as Xapian documents and the words it adds to the spelling
// dictionary, ready to store; made without the index's lock.
struct Prepared {
  std::string path;
  std::string version;
  std::vector<Xapian::Document> sections;
  SpellingWords spelling;
};

// A pass counts spelling words in its tally; a document written through the API (no
// tally) adds all its words. version is the signature the sections are stored with.
Prepared Prepare(std::string_view full_path, std::string_view file_name,
                 const std::vector<markdown::Section>& sections, std::string version,
                 SpellingTally* tally);

}  // namespace marrow::service::search_internal
