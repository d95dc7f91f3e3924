// What a library on disk must always be, whatever happened to the server writing it:
// every source has the HTML its text converts to, no HTML is without its source, every
// folder has its ordering file, and each ordering file names exactly what its folder
// holds, at ranks above 0; nothing temporary is left.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "server_process.h"
#include "service/markdown/convert.h"

namespace mkbcli {

// The name of a file an atomic write leaves when it is cut short.
inline bool TempFileName(const std::string& name) {
  return name.size() > 22 && name[0] == '.' && name.find(".tmp-") == name.size() - 21;
}

struct LibraryState {
  std::map<std::string, std::string> sources;  // path below the library: text
  std::set<std::string> folders;               // below the library, the categories too
  std::map<std::string, std::string> files;    // every file below it, hidden ones too
  std::vector<std::string> problems;           // what breaks the rules above
};

inline LibraryState ScanLibrary(const fs::path& lib) {
  LibraryState s;
  std::map<std::string, std::string> htmls;
  for (auto it = fs::recursive_directory_iterator(lib); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), lib).string();
    const std::string name = it->path().filename().string();
    if (TempFileName(name)) s.problems.push_back("left behind: static/" + rel);
    if (!it->is_directory()) s.files[rel] = ReadFile(it->path());
    if (name.starts_with(".")) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory()) {
      s.folders.insert(rel);
    } else if (name.ends_with(".html")) {
      htmls[rel.substr(0, rel.size() - 5)] = s.files[rel];
    } else {
      s.sources[rel] = s.files[rel];
    }
  }
  for (const auto& [rel, text] : s.sources) {
    const auto html = htmls.find(rel);
    if (html == htmls.end()) {
      s.problems.push_back("no HTML beside static/" + rel);
      continue;
    }
    auto converted = marrow::service::markdown::ConvertMarkdown(text);
    if (!converted || *converted != html->second) {
      s.problems.push_back("HTML of another version beside static/" + rel);
    }
    htmls.erase(html);
  }
  for (const auto& [rel, html] : htmls) {
    s.problems.push_back("HTML without its source: static/" + rel + ".html");
  }
  for (const std::string& folder : s.folders) {
    const fs::path ordered = lib / folder / ".ordered";
    if (!fs::exists(ordered)) {
      s.problems.push_back("no ordering file in static/" + folder);
      continue;
    }
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(ReadFile(ordered), ec);
    std::set<std::string> listed;
    if (ec || !v.is_object() || !v.as_object().contains("orders")) {
      s.problems.push_back("unreadable ordering file in static/" + folder);
      continue;
    }
    if (v.at("orders").is_array()) {
      for (const auto& e : v.at("orders").as_array()) {
        listed.insert(std::string(e.at("file_name").as_string()));
        if (e.at("order").as_int64() <= 0) s.problems.push_back("rank 0 in static/" + folder);
      }
    }
    std::set<std::string> held;
    for (const auto& e : fs::directory_iterator(lib / folder)) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with(".") && !name.ends_with(".html")) held.insert(name);
    }
    for (const std::string& n : listed) {
      if (!held.contains(n))
        s.problems.push_back("static/" + folder + "/.ordered names " + n + ", which is not there");
    }
    for (const std::string& n : held) {
      if (!listed.contains(n))
        s.problems.push_back("static/" + folder + "/" + n + " is not ranked");
    }
  }
  return s;
}

}  // namespace mkbcli
