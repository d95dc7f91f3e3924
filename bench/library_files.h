// Writing a generated library to disk, for the benchmarks that serve one.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace marrow::bench {

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// An ordering file ranking names 1, 2, ... in the order given.
inline std::string OrderedJson(const std::vector<std::string>& names) {
  std::string out = "{\"orders\":[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ",";
    out += "{\"file_name\":\"" + names[i] + "\",\"order\":" + std::to_string(i + 1) + "}";
  }
  return out + "]}";
}

// A document of a generated library: its name in its folder and its text.
struct LibraryDocument {
  std::string name;
  std::string text;
};
// Gives the document numbered `number` (from 0, in the order written) of the folder
// `folder` (below the content root, "Attacks/folder-0/topic-3").
using DocumentMaker = std::function<LibraryDocument(size_t number, const std::string& folder)>;

// Writes a library below root: 2 categories x `folders` folders "folder-N" x (1 + 9
// subfolders "topic-N"), each of them with `documents` documents and an ordering file
// ranking what it holds, each category with one ranking its folders, and every source
// with a small stand-in for its HTML beside it, as the library's layout wants. A
// folder's subfolders are written before its own documents. Gives the number of
// documents written.
inline size_t WriteLibrary(const std::string& root, size_t folders, size_t documents,
                           const DocumentMaker& make) {
  size_t number = 0;
  auto fill = [&](const std::string& rel, const std::vector<std::string>& subdirs) {
    std::vector<std::string> names = subdirs;
    for (size_t d = 0; d < documents; ++d) {
      const LibraryDocument doc = make(number++, rel);
      const std::string file = root + "/" + rel + "/" + doc.name;
      WriteFile(file, doc.text);
      WriteFile(file + ".html", "<h1 id=\"title\">Title</h1>\n<p>Stand-in.</p>\n");
      names.push_back(doc.name);
    }
    WriteFile(root + "/" + rel + "/.ordered", OrderedJson(names));
  };
  for (const char* category : {"Attacks", "Defenses"}) {
    std::vector<std::string> folder_names;
    for (size_t f = 0; f < folders; ++f) {
      const std::string folder = "folder-" + std::to_string(f);
      folder_names.push_back(folder);
      const std::string rel = std::string(category) + "/" + folder;
      std::vector<std::string> subs;
      for (int s = 0; s < 9; ++s) {
        const std::string sub = "topic-" + std::to_string(s);
        subs.push_back(sub);
        std::filesystem::create_directories(root + "/" + rel + "/" + sub);
        fill(rel + "/" + sub, {});
      }
      fill(rel, subs);
    }
    WriteFile(root + "/" + category + "/.ordered", OrderedJson(folder_names));
  }
  return number;
}

}  // namespace marrow::bench
