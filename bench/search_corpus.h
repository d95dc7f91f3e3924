// The search benchmark's library: 5,000 documents, about 20 MB of Markdown, 250 of them
// in Chinese, in the 200 folders of a generated library (library_files.h). Each
// document is the corpus writer's text (corpus.h) in the words of a vocabulary of
// realistic frequencies (vocabulary.h), and a few carry words planted in one place
// only, to show that such places are searched too. Runs of three words of the English
// text are kept for phrase queries.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corpus.h"
#include "library_files.h"
#include "source_scan.h"
#include "vocabulary.h"

namespace marrow::bench {

// A word planted in every `every`th document (counting from `offset`), in one block
// of its own, the only place it stands in.
struct Planted {
  std::string_view word;
  std::string_view where;
  std::string_view markdown;  // the block that holds it
  size_t every;
  size_t offset;
};
inline constexpr std::array<Planted, 4> kPlanted = {{
    {"memfrob", "code block only", "```c\nmemfrob(buf, len);\n```\n\n", 125, 7},
    {"cheatsheet", "link text only",
     "See the [cheatsheet](https://example.org/sheets/a) first.\n\n", 167, 11},
    {"setuid", "inline code only", "Never call `setuid` here.\n\n", 167, 50},
    {"flamegraph", "image description only", "![flamegraph of the handler](/img/profile.svg)\n\n",
     250, 99},
}};

// The planted words, which the vocabulary must not make up.
inline std::vector<std::string_view> PlantedWords() {
  std::vector<std::string_view> out;
  for (const Planted& p : kPlanted) out.push_back(p.word);
  return out;
}

struct Document {
  std::string full_path;
  std::string file_name;
  std::string source;
  bool chinese = false;
  std::string Key() const { return full_path + "/" + file_name; }
};

struct SearchLibrary {
  std::vector<Document> documents;
  std::vector<std::string> phrases;  // three words in a row, each from its own document
};

// Three lower-case words in a row, each whole, where running text shows them; empty
// when the source has none.
inline std::string PhraseOf(const std::string& source) {
  const auto plain = [](std::string_view t) {
    return !t.empty() &&
           std::all_of(t.begin(), t.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  };
  for (size_t line = 0; line < source.size();) {
    const size_t end = std::min(source.find('\n', line), source.size());
    std::vector<std::pair<size_t, size_t>> tokens;  // where each begins, and its length
    for (size_t at = line; at < end;) {
      const size_t space = std::min(source.find(' ', at), end);
      tokens.emplace_back(at, space - at);
      at = space + 1;
    }
    for (size_t i = 0; i + 2 < tokens.size(); ++i) {
      const auto word = [&](size_t k) {
        return std::string_view(source).substr(tokens[k].first, tokens[k].second);
      };
      if (plain(word(i)) && plain(word(i + 1)) && plain(word(i + 2)) &&
          PlaceOf(source, tokens[i].first) == "text") {
        return source.substr(tokens[i].first,
                             tokens[i + 2].first + tokens[i + 2].second - tokens[i].first);
      }
    }
    line = end + 1;
  }
  return {};
}

inline constexpr size_t kSearchDocuments = 5000;
inline constexpr size_t kChineseEvery = 20;  // 250 of them

// Writes the library below root: 2 categories x 10 folders x (1 + 9 subfolders) of 25
// documents each, named after subject words.
inline SearchLibrary WriteSearchLibrary(const std::string& root, const Vocabulary& en,
                                        const ChineseVocabulary& zh) {
  SearchLibrary library;
  library.documents.reserve(kSearchDocuments);
  Rng layout(0x73656172636821ULL);
  WriteLibrary(root, 10, kSearchDocuments / 200, [&](size_t number, const std::string& folder) {
    Document doc;
    doc.full_path = folder;
    doc.file_name = std::string(Vocabulary::Subject(layout)) + "-" +
                    std::string(Vocabulary::Subject(layout)) + "-" + std::to_string(number) + ".md";
    doc.chinese = number % kChineseEvery == kChineseEvery - 1;
    // Sections are finished past the target: about 4 KB on average.
    const size_t target = 100 + layout.Below(2450);
    const Lexicon& words = doc.chinese ? static_cast<const Lexicon&>(zh) : en;
    doc.source = GenerateCorpus(target, 0x646f63756d656e74ULL + number, words);
    for (const Planted& p : kPlanted) {
      if (number % p.every == p.offset) doc.source += p.markdown;
    }
    if (!doc.chinese && library.phrases.size() < 2000) {
      if (std::string phrase = PhraseOf(doc.source); !phrase.empty()) {
        library.phrases.push_back(std::move(phrase));
      }
    }
    LibraryDocument written{doc.file_name, doc.source};
    library.documents.push_back(std::move(doc));
    return written;
  });
  return library;
}

}  // namespace marrow::bench
