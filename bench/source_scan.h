// Plain scans of Markdown sources, the truth a search is held to: whole words, case
// aside, and what kind of place in the Markdown an occurrence stands in; and the text
// helpers that show what a scan found.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace marrow::bench {

inline bool WordByte(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Where an English word stands as a whole word, case aside.
inline std::vector<size_t> WholeWordAt(const std::string& lowered, const std::string& word) {
  std::vector<size_t> at;
  for (size_t p = lowered.find(word); p != std::string::npos; p = lowered.find(word, p + 1)) {
    const bool before = p == 0 || !WordByte(static_cast<unsigned char>(lowered[p - 1]));
    const size_t e = p + word.size();
    const bool after = e == lowered.size() || !WordByte(static_cast<unsigned char>(lowered[e]));
    if (before && after) at.push_back(p);
  }
  return at;
}

// The whole words of a source, lower-cased.
inline std::unordered_set<std::string> WordsOf(const std::string& lowered) {
  std::unordered_set<std::string> words;
  size_t i = 0;
  while (i < lowered.size()) {
    while (i < lowered.size() && !WordByte(static_cast<unsigned char>(lowered[i]))) ++i;
    size_t j = i;
    while (j < lowered.size() && WordByte(static_cast<unsigned char>(lowered[j]))) ++j;
    if (j > i) words.emplace(lowered, i, j - i);
    i = j;
  }
  return words;
}

// What kind of place in the Markdown an occurrence at `at` is, from its line and the
// lines before it.
inline std::string PlaceOf(const std::string& source, size_t at) {
  bool fenced = false, html = false;
  size_t line_start = 0;
  for (size_t p = 0; p < at;) {
    const size_t end = std::min(source.find('\n', p), source.size());
    if (end >= at) {
      line_start = p;
      break;
    }
    const std::string_view line(source.data() + p, end - p);
    if (line.starts_with("```") || line.starts_with("~~~")) fenced = !fenced;
    if (!fenced &&
        (line.starts_with("<div") || line.starts_with("<!--") || line.starts_with("<table"))) {
      html = true;
    }
    if (line.empty()) html = false;
    p = end + 1;
    line_start = p;
  }
  if (fenced) return "code block";
  if (html) return "raw HTML block";
  const std::string_view before(source.data() + line_start, at - line_start);
  if (before.starts_with("[") && before.find("]: ") != std::string_view::npos) {
    return "link reference definition";
  }
  const size_t open = before.rfind("](");
  if (open != std::string_view::npos && before.find(')', open) == std::string_view::npos) {
    return "link or image destination";
  }
  const size_t tag = before.rfind('<');
  if (tag != std::string_view::npos && before.find('>', tag) == std::string_view::npos &&
      !before.substr(tag).starts_with("<http") && !before.substr(tag).starts_with("<mailto")) {
    return "inline HTML tag";
  }
  return "text";
}

// Places whose words the index leaves out: they are not shown as text either.
inline bool ShownAsText(std::string_view place) { return place == "text" || place == "code block"; }

// Columns a UTF-8 string takes in a terminal: CJK characters two, others one.
inline size_t Columns(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) == 0x80) continue;
    n += c >= 0xE0 ? 2 : 1;
  }
  return n;
}

inline std::string Padded(std::string_view s, size_t width) {
  std::string out(s);
  for (size_t n = Columns(s); n < width; ++n) out += ' ';
  return out;
}

// Up to 50 bytes either side of `at` within its line, cut between characters.
inline std::string ExcerptAt(const std::string& source, size_t at) {
  const size_t begin = source.rfind('\n', at);
  size_t from = std::max(begin == std::string::npos ? 0 : begin + 1, at < 50 ? 0 : at - 50);
  size_t to = std::min({source.find('\n', at), source.size(), at + 50});
  auto continuation = [&](size_t i) {
    return i < source.size() && (static_cast<unsigned char>(source[i]) & 0xC0) == 0x80;
  };
  while (continuation(from)) ++from;
  while (continuation(to)) --to;
  return source.substr(from, to - from);
}

}  // namespace marrow::bench
