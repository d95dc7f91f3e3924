#include "service/search/search_text.h"

#include <utf8proc.h>
#include <xapian.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "service/markdown/render.h"

namespace marrow::service {

namespace {

constexpr unsigned kSnippetBytes = 240;
constexpr unsigned kSnippetFlags = Xapian::MSet::SNIPPET_CJK_NGRAM;
// Marks the snippet is asked for on the folded text: bytes the folded text never
// holds (they are made spaces there).
constexpr char kOpen = '\x01';
constexpr char kClose = '\x02';
constexpr char kOmit = '\x03';

// One character of the text as written and what it folds to.
struct Piece {
  size_t from = 0, to = 0;  // in the text as written
  std::string folded;
};

// Calls each(piece) for every character of text in turn. A character that folds to
// nothing (a combining accent) is joined to the one before, so every piece but
// perhaps the first folds to something.
template <typename Each>
void forEachPiece(std::string_view text, Each each) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  Piece held;
  bool holding = false;
  for (size_t i = 0; i < text.size();) {
    Piece p{.from = i, .to = i + 1, .folded = {}};
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      p.folded.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
      if (c == kOpen || c == kClose || c == kOmit) p.folded = " ";
    } else {
      utf8proc_int32_t cp = 0;
      const auto n =
          utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
      if (n <= 0) {
        // A byte that is no UTF-8 folds to U+FFFD: left as it is, the snippet would
        // read it as a Latin-1 character and give back bytes the text does not hold.
        p.folded = "\xEF\xBF\xBD";
      } else {
        p.to = i + static_cast<size_t>(n);
        std::array<utf8proc_int32_t, 32> buf{};
        int boundclass = UTF8PROC_BOUNDCLASS_START;
        auto len = utf8proc_decompose_char(
            cp, buf.data(), buf.size(),
            static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE |
                                           UTF8PROC_STRIPMARK | UTF8PROC_CASEFOLD),
            &boundclass);
        if (len >= 0 && static_cast<size_t>(len) <= buf.size()) {
          len = utf8proc_normalize_utf32(
              buf.data(), len, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
        }
        if (len < 0 || static_cast<size_t>(len) > buf.size()) {
          p.folded.assign(text.substr(i, static_cast<size_t>(n)));
        } else {
          for (utf8proc_ssize_t k = 0; k < len; ++k) {
            std::array<utf8proc_uint8_t, 4> out{};
            const auto m = utf8proc_encode_char(buf[static_cast<size_t>(k)], out.data());
            p.folded.append(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(m));
          }
        }
      }
    }
    i = p.to;
    if (p.folded.empty() && holding) {
      held.to = p.to;
      continue;
    }
    if (holding) each(held);
    held = std::move(p);
    holding = true;
  }
  if (holding) each(held);
}

bool ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A snippet as Xapian writes it, read back: the stretch of text it shows, unescaped,
// where its marks stand in that stretch, and whether text was left out either side.
struct Stretch {
  std::string plain;
  std::vector<std::pair<size_t, bool>> marks;  // offset in plain, opens; in turn, all closed
  bool cut_before = false, cut_after = false;
};

Stretch readSnippet(std::string_view s, std::string_view open, std::string_view close,
                    std::string_view omit) {
  static constexpr std::array<std::pair<std::string_view, char>, 3> kEntities = {
      {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}}};
  Stretch r;
  r.cut_before = s.starts_with(omit);
  if (r.cut_before) s.remove_prefix(omit.size());
  r.cut_after = s.ends_with(omit);
  if (r.cut_after) s.remove_suffix(omit.size());
  bool in_mark = false;
  size_t opened = 0;
  for (size_t i = 0; i < s.size();) {
    const std::string_view rest = s.substr(i);
    if (rest.starts_with(open) || rest.starts_with(close)) {
      const bool opens = rest.starts_with(open);
      if (opens != in_mark) r.marks.emplace_back(r.plain.size(), opens);
      if (opens && !in_mark) opened = r.plain.size();
      in_mark = opens;
      i += opens ? open.size() : close.size();
      continue;
    }
    if (s[i] == '&') {
      const auto* e = std::find_if(kEntities.begin(), kEntities.end(),
                                   [&](const auto& en) { return rest.starts_with(en.first); });
      if (e != kEntities.end()) {
        r.plain.push_back(e->second);
        i += e->first.size();
        continue;
      }
    }
    r.plain.push_back(s[i++]);
  }
  // Xapian marks a phrase from its first word to its last, and the stretch it picks
  // can end between the two (when the phrase's first word, matched on its own too,
  // ended the best stretch before the rest of the phrase was seen). Such a mark closes
  // after the last word of the stretch, before the punctuation Xapian adds behind it.
  if (in_mark) {
    size_t end = opened;
    const Xapian::Utf8Iterator stop;
    for (Xapian::Utf8Iterator it(r.plain.data() + opened, r.plain.size() - opened); it != stop;) {
      const bool word = Xapian::Unicode::is_wordchar(*it);
      ++it;
      if (word) end = static_cast<size_t>(it.raw() - r.plain.data());
    }
    r.marks.emplace_back(end, false);
  }
  return r;
}

// Marks side by side are one: CJK text is matched a character or two at a time.
std::string joinMarks(std::string snippet) {
  constexpr std::string_view kSeam = "</mark><mark>";
  for (size_t at = snippet.find(kSeam); at != std::string::npos; at = snippet.find(kSeam, at)) {
    snippet.erase(at, kSeam.size());
  }
  return snippet;
}

// text[from, to) escaped, with each mark at its offset in text and "…" where text was
// left out. Marks are kept in order and within the stretch; one at npos stands where
// the one before it does.
std::string writeSnippet(std::string_view text, size_t from, size_t to,
                         const std::vector<std::pair<size_t, bool>>& marks, bool cut_before,
                         bool cut_after) {
  std::string out;
  if (cut_before) out += "…";
  size_t pos = from;
  for (const auto& [at, opens] : marks) {
    const size_t w = at == std::string::npos ? pos : std::clamp(at, pos, to);
    markdown::AppendEscapedHtml(out, text.substr(pos, w - pos));
    out += opens ? "<mark>" : "</mark>";
    pos = w;
  }
  markdown::AppendEscapedHtml(out, text.substr(pos, to - pos));
  if (cut_after) out += "…";
  return joinMarks(std::move(out));
}

// The snippet Xapian makes of the text as written, which it folds only in ASCII case.
std::string writtenSnippet(const Xapian::MSet& mset, const std::string& written,
                           const Xapian::Stem& stemmer) {
  const Stretch s = readSnippet(
      mset.snippet(written, kSnippetBytes, stemmer, kSnippetFlags, "<mark>", "</mark>", "…"),
      "<mark>", "</mark>", "…");
  return writeSnippet(s.plain, 0, s.plain.size(), s.marks, s.cut_before, s.cut_after);
}

}  // namespace

std::string FoldText(std::string_view text) {
  utf8proc_uint8_t* out = nullptr;
  const auto n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &out,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE |
                                                  UTF8PROC_STRIPMARK | UTF8PROC_CASEFOLD));
  if (n < 0) return std::string(text);
  std::string folded(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  std::free(out);
  return folded;
}

std::string MarkedSnippet(const Xapian::MSet& mset, std::string_view text,
                          const Xapian::Stem& stemmer) {
  const std::string written(text);
  // Xapian folds ASCII case itself: text without accents needs nothing more.
  if (ascii(text)) return writtenSnippet(mset, written, stemmer);
  std::string folded;
  folded.reserve(text.size());
  forEachPiece(text, [&](const Piece& p) { folded += p.folded; });
  // The snippet is a stretch of the folded text, escaped, with marks: read it back
  // into that stretch and where the marks stand in it.
  const Stretch s = readSnippet(
      mset.snippet(folded, kSnippetBytes, stemmer, kSnippetFlags, std::string(1, kOpen),
                   std::string(1, kClose), std::string(1, kOmit)),
      std::string_view(&kOpen, 1), std::string_view(&kClose, 1), std::string_view(&kOmit, 1));
  const size_t at = s.plain.empty() ? std::string::npos : folded.find(s.plain);
  if (at == std::string::npos) return writtenSnippet(mset, written, stemmer);
  // Carry the stretch and its marks back onto the text as written: an opening mark
  // goes before the character its folded offset lies in, a closing one after the
  // character its last byte lies in.
  const size_t stretch_end = at + s.plain.size();
  size_t from = std::string::npos, to = 0;
  std::vector<std::pair<size_t, bool>> marks = s.marks;
  for (auto& m : marks) m.first = std::string::npos;
  size_t offset = 0;
  forEachPiece(text, [&](const Piece& p) {
    const size_t f_begin = offset, f_end = offset + p.folded.size();
    offset = f_end;
    if (f_end <= at || f_begin >= stretch_end) return;
    if (from == std::string::npos) from = p.from;
    to = p.to;
    for (size_t m = 0; m < marks.size(); ++m) {
      const size_t q = at + s.marks[m].first;
      if (s.marks[m].second ? (q >= f_begin && q < f_end) : (q > f_begin && q <= f_end)) {
        marks[m].first = s.marks[m].second ? p.from : p.to;
      }
    }
  });
  return writeSnippet(text, from, to, marks, s.cut_before, s.cut_after);
}

}  // namespace marrow::service
