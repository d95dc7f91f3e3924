// Snippets of arbitrary text: the input is "QUERY\nTEXT" cut at the first newline. The
// text is indexed as one section, folded as the index folds it, and the query run
// against it; a hit's snippet is made from the text as written.
// Invariants: nothing crashes; marks open and close in turn; with the marks taken
// out and the "…" at either end, the snippet unescaped is a stretch of the text.

#include <xapian.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/search_text.h"

namespace {

std::string unmarked(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    bool matched = false;
    for (const auto& [from, to] : {std::pair<std::string_view, std::string_view>{"<mark>", ""},
                                   {"</mark>", ""},
                                   {"&amp;", "&"},
                                   {"&lt;", "<"},
                                   {"&gt;", ">"},
                                   {"&quot;", "\""},
                                   {"&#39;", "'"}}) {
      if (s.substr(i).starts_with(from)) {
        out += to;
        i += from.size();
        matched = true;
        break;
      }
    }
    if (!matched) out.push_back(s[i++]);
  }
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
    enquire.set_query(qp.parse_query(
        query, Xapian::QueryParser::FLAG_PARTIAL | Xapian::QueryParser::FLAG_CJK_NGRAM));
    const Xapian::MSet mset = enquire.get_mset(0, 1);
    if (mset.empty()) return 0;
    const std::string snippet = marrow::service::MarkedSnippet(mset, text, stem);
    size_t open = 0;
    for (size_t at = snippet.find("mark>"); at != std::string::npos;
         at = snippet.find("mark>", at + 1)) {
      const bool closes = snippet[at - 1] == '/';
      if (closes != (open == 1)) std::abort();
      open = closes ? 0 : 1;
    }
    if (open != 0) std::abort();
    std::string_view bare = snippet;
    if (bare.starts_with("…")) bare.remove_prefix(3);
    if (bare.ends_with("…")) bare.remove_suffix(3);
    if (text.find(unmarked(bare)) == std::string_view::npos) std::abort();
  } catch (const Xapian::Error&) {
    // A query the parser refuses, or a term longer than the index takes: not ours.
  }
  return 0;
}
