// The checks the crash campaign makes of the program's state beside the library after
// each start: nothing left below var/, a history whose last commit is the library, a
// search index that finds every document once its first pass has ended.
#pragma once

#include <openssl/sha.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "library_checks.h"
#include "server_process.h"

namespace mkbcli {

// The id git gives a blob of content.
inline std::string GitBlobId(std::string_view content) {
  std::string object = "blob " + std::to_string(content.size()) + std::string(1, '\0');
  object.append(content);
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(object.data()), object.size(), md);
  std::string hex;
  for (const unsigned char b : md) {
    constexpr const char* kDigits = "0123456789abcdef";
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 15]);
  }
  return hex;
}

// A file an interrupted write leaves: the library's, libgit2's, or a lock.
inline bool TempOrLockName(const std::string& name) {
  return TempFileName(name) || name.starts_with("tmp_object_git2_") || name.ends_with(".lock");
}

// What a shell command writes to its standard output.
inline std::string CommandOutput(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// What is below var/: no note of a change left, nothing temporary, no stale lock.
inline void CheckVar(const fs::path& var) {
  if (fs::exists(var / "journal")) {
    EXPECT_TRUE(fs::is_empty(var / "journal")) << "notes left";
  }
  for (auto it = fs::recursive_directory_iterator(var); it != fs::recursive_directory_iterator();
       ++it) {
    EXPECT_FALSE(TempOrLockName(it->path().filename().string())) << "left behind: " << it->path();
  }
}

// The history's last commit holds every source and ordering file as it is.
inline void CheckHistory(const fs::path& lib, const fs::path& history, const LibraryState& disk) {
  std::map<std::string, std::string> want;
  for (const auto& [rel, text] : disk.sources) want[rel] = GitBlobId(text);
  for (const std::string& folder : disk.folders) {
    want[folder + "/.ordered"] = GitBlobId(ReadFile(lib / folder / ".ordered"));
  }
  const std::string listing =
      CommandOutput("git --git-dir=" + history.string() + " ls-tree -r -z HEAD");
  std::map<std::string, std::string> have;
  for (size_t at = 0; at < listing.size();) {
    const size_t end = listing.find('\0', at);
    const std::string line = listing.substr(at, end - at);
    at = end == std::string::npos ? listing.size() : end + 1;
    const size_t tab = line.find('\t');
    if (tab == std::string::npos || tab < 40) continue;
    have[line.substr(tab + 1)] = line.substr(tab - 40, 40);
  }
  size_t differ = 0;
  std::string first;
  for (const auto& [path, id] : want) {
    const auto it = have.find(path);
    if (it == have.end() || it->second != id) {
      if (differ++ == 0) first = path + (it == have.end() ? " missing" : " of another version");
    }
  }
  for (const auto& [path, id] : have) {
    if (!want.contains(path) && differ++ == 0) first = path + " no longer in the library";
  }
  EXPECT_EQ(differ, 0u) << "the history's last commit and the library differ on " << differ
                        << " files, first " << first;
}

// One page of 50 hits of a search for q.
inline std::string SearchPage(uint16_t port, const std::string& q, int offset) {
  return Exchange(port, "GET", "/v1/search?q=" + q + "&limit=50&offset=" + std::to_string(offset))
      .body;
}

// Once the first pass has ended, every document is found, at its place.
inline void CheckSearch(uint16_t port, const std::string& word, const LibraryState& disk) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (SearchPage(port, word, 0).find("\"indexing\":false") == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << "the index is still indexing two minutes after the start";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::set<std::string> found;
  for (int offset = 0;; offset += 50) {
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(SearchPage(port, word, offset), ec);
    if (ec || !v.is_object() || !v.at("data").is_object()) {
      ADD_FAILURE() << "search failed";
      return;
    }
    const auto& hits = v.at("data").at("hits").as_array();
    for (const auto& h : hits) {
      std::string path(h.at("full_path").as_string());
      found.insert(path + "/" + std::string(h.at("file_name").as_string()));
    }
    if (hits.size() < 50) break;
  }
  size_t missing = 0;
  std::string first;
  for (const auto& [rel, text] : disk.sources) {
    if (!found.contains(rel) && missing++ == 0) first = rel;
  }
  EXPECT_EQ(missing, 0u) << missing << " of " << disk.sources.size()
                         << " documents not found after the first pass, first " << first;
  EXPECT_EQ(found.size(), disk.sources.size()) << "the index finds documents that are gone";
}

}  // namespace mkbcli
