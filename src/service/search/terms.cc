/*
 * Turns a document, already split into sections, into what the index stores: one Xapian document
 * per section, plus the words offered to spelling corrections. Prepare indexes the folded text for
 * matching and keeps the text as written in the record. Each section also carries terms for its
 * document and for the folders above it, so one term reaches them all. A SpellingTally passed to
 * successive calls carries word counts from one to the next.
 */
#include "service/search/terms.h"

#include "serverkit/http/protocol/etag.h"
#include "service/search/disk.h"
#include "service/search/index.h"
#include "service/search/record.h"
#include "service/search/search_text.h"

namespace marrow::service::search_internal {

namespace {

// The capital prefix keeps these terms apart from the words of the text, which are indexed in
// lower case.
std::string prefixed(char prefix, std::string_view path) {
  std::string term(1, prefix);
  term.append(serverkit::http::DigestOf(path));
  return term;
}

std::string nameWords(std::string_view file_name) {
  std::string_view stem = file_name;
  if (stem.ends_with(".md")) stem.remove_suffix(3);
  return FoldText(stem);
}

// Calls each(word, count) for the words of a section that spelling corrections may
// offer: words as written, not stems, the boolean terms or CJK characters.
template <typename Each>
void spellingWords(const Xapian::Document& doc, Each each) {
  for (auto it = doc.termlist_begin(); it != doc.termlist_end(); ++it) {
    const std::string word = *it;
    // An empty word counts as 'A' and is skipped, so front() is never called on it.
    const auto first = static_cast<unsigned char>(word.empty() ? 'A' : word.front());
    // Capitals start stems ('Z') and the boolean terms. UTF-8 lead bytes rise with the code point,
    // so 0xE3 cuts off everything from U+3000 up.
    if ((first >= 'A' && first <= 'Z') || first >= 0xE3) continue;
    each(word, it.get_wdf());
  }
}

}  // namespace

const Xapian::Stem& Stemmer() {
  // One stemmer per thread, as Xapian objects must not be used by several threads at once without
  // locking.
  thread_local const Xapian::Stem stem("english");
  return stem;
}

std::string DocumentTerm(std::string_view path) { return prefixed('D', path); }
std::string FolderTerm(std::string_view path) { return prefixed('P', path); }

void SpellingTally::Note(const Xapian::Document& doc, SpellingWords& out) {
  spellingWords(doc, [&](const std::string& word, Xapian::termcount wdf) {
    Seen& s = seen_[word];
    s.freq += wdf;
    // A word is held back until a second section has it, then given with both counts. Counts of 3,
    // 1 and 2 give nothing, then 4, then 2: 6 in all.
    if (++s.sections == 2) {
      out.emplace_back(word, s.freq);
    } else if (s.sections > 2) {
      out.emplace_back(word, wdf);
    }
  });
}

Prepared Prepare(std::string_view full_path, std::string_view file_name,
                 const std::vector<markdown::Section>& sections, std::string version,
                 SpellingTally* tally) {
  // A document without text is still found by its name.
  static const std::vector<markdown::Section> kNameOnly(1);
  const std::vector<markdown::Section>& parts = sections.empty() ? kNameOnly : sections;
  Prepared p{
      .path = DocumentPath(full_path, file_name), .version = std::move(version), .sections = {}};
  Xapian::TermGenerator tg;
  tg.set_stemmer(Stemmer());
  tg.set_flags(Xapian::TermGenerator::FLAG_CJK_NGRAM);
  for (const auto& s : parts) {
    Xapian::Document doc;
    tg.set_document(doc);
    // The file name belongs to the document's first section, so a search for it
    // leads to the document's start rather than to every section.
    if (&s == &parts.front()) {
      tg.index_text(nameWords(file_name), kNameWeight);
      // The gap in positions stops a phrase from matching across the name and the heading.
      tg.increase_termpos();
    }
    tg.index_text(FoldText(s.heading), kHeadingWeight);
    tg.increase_termpos();
    tg.index_text(FoldText(s.text));
    doc.add_boolean_term(DocumentTerm(p.path));
    // "Attacks/Web" gives "Attacks" here and the whole path after the loop.
    for (size_t slash = full_path.find('/'); slash != std::string_view::npos;
         slash = full_path.find('/', slash + 1)) {
      doc.add_boolean_term(FolderTerm(full_path.substr(0, slash)));
    }
    if (!full_path.empty()) doc.add_boolean_term(FolderTerm(full_path));
    doc.set_data(EncodeRecord({.folder = full_path,
                               .file_name = file_name,
                               .heading = s.heading,
                               .anchor = s.id,
                               .text = s.text}));
    doc.add_value(kSignatureSlot, p.version);
    // Reads the terms of doc, so it must follow the indexing and precede the move.
    if (tally != nullptr) {
      tally->Note(doc, p.spelling);
    } else {
      spellingWords(doc, [&p](const std::string& word, Xapian::termcount wdf) {
        p.spelling.emplace_back(word, wdf);
      });
    }
    p.sections.push_back(std::move(doc));
  }
  return p;
}

}  // namespace marrow::service::search_internal
