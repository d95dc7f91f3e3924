// Snippets of arbitrary text: the input is "QUERY\nTEXT" cut at the first newline. The
// text is indexed as one section, folded as the index folds it, and the query run
// against it; a hit's snippet is made from the text as written.
// Invariants: nothing crashes; the snippet is well-formed HTML of its kind (marks
// open and close in turn, none left open, and no '<', '>' or '&' but in a mark tag or
// an entity); with the marks taken out and the "…" at either end, the snippet
// unescaped is a stretch of the text.

#include <xapian.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "service/search/search_text.h"

namespace {

constexpr std::string_view kOpen = "<mark>";
constexpr std::string_view kClose = "</mark>";
constexpr std::pair<std::string_view, char> kEntities[] = {
    {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};

// The snippet with its marks taken out and its entities read back; aborts where it is
// not well-formed: a mark opened inside another, closed when none is open or left
// open, or a '<', '>' or '&' that begins neither a mark tag nor an entity.
std::string unmarked(std::string_view s) {
  std::string out;
  bool open = false;
  for (size_t i = 0; i < s.size();) {
    const std::string_view rest = s.substr(i);
    if (rest.starts_with(kOpen) || rest.starts_with(kClose)) {
      const bool opens = rest.starts_with(kOpen);
      if (opens == open) std::abort();
      open = opens;
      i += opens ? kOpen.size() : kClose.size();
      continue;
    }
    if (s[i] == '&') {
      const auto* e = std::find_if(std::begin(kEntities), std::end(kEntities),
                                   [&](const auto& en) { return rest.starts_with(en.first); });
      if (e == std::end(kEntities)) std::abort();
      out.push_back(e->second);
      i += e->first.size();
      continue;
    }
    if (s[i] == '<' || s[i] == '>') std::abort();
    out.push_back(s[i++]);
  }
  if (open) std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  const std::string query = marrow::service::FoldText(in.substr(0, nl));
  const std::string_view text = in.substr(nl + 1);
  try {
    Xapian::WritableDatabase db(std::string(), Xapian::DB_BACKEND_INMEMORY);
    const Xapian::Stem stem("english");
    Xapian::TermGenerator tg;
    tg.set_stemmer(stem);
    tg.set_flags(Xapian::TermGenerator::FLAG_CJK_NGRAM);
    Xapian::Document doc;
    tg.set_document(doc);
    tg.index_text(marrow::service::FoldText(text));
    db.add_document(doc);
    Xapian::QueryParser qp;
    qp.set_database(db);
    qp.set_stemmer(stem);
    Xapian::Enquire enquire(db);
    // Quotes make phrases, as in the search; words are ORed, not ANDed as there, so
    // that more queries find the text.
    enquire.set_query(qp.parse_query(query, Xapian::QueryParser::FLAG_PHRASE |
                                                Xapian::QueryParser::FLAG_PARTIAL |
                                                Xapian::QueryParser::FLAG_CJK_NGRAM));
    const Xapian::MSet mset = enquire.get_mset(0, 1);
    if (mset.empty()) return 0;
    const std::string snippet = marrow::service::MarkedSnippet(mset, text, stem);
    std::string_view bare = snippet;
    if (bare.starts_with("…")) bare.remove_prefix(3);
    if (bare.ends_with("…")) bare.remove_suffix(3);
    if (text.find(unmarked(bare)) == std::string_view::npos) std::abort();
  } catch (const Xapian::Error&) {
    // A query the parser refuses, or a term longer than the index takes: not ours.
  }
  return 0;
}
