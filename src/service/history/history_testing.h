/*
 * Writes library files below static/, then reads the repository at kHistoryPath back through
 * libgit2, so a test can hold Repo::files() against libraryFiles(). Every path is relative, so all
 * helpers depend on the process's current directory. Repo and Damage read an existing repository,
 * so the history has to be opened before either is made. Damage::Find and countObjects look at the
 * object store on disk instead, for tests that break files or count packs.
 */
#pragma once

#include <git2.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "serverkit/testing/temp_work_dir.h"
#include "service/history/history.h"

// What the history's tests share: a library written below a temporary working
// directory, and the repository read back as any git tool reads it.
namespace marrow::service::history_testing {

namespace fs = std::filesystem;

// Creates missing parent folders and replaces an existing file. Binary mode and the view's own
// length keep NUL bytes and line ends as given.
inline void put(const std::string& path, std::string_view text) {
  const fs::path p = fs::path("static") / path;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(text.data(), std::ssize(text));
}

inline std::string numbered(std::string_view prefix, int n) {
  return std::string(prefix).append(std::to_string(n));
}

// What the repository itself says, read with libgit2 as any git tool would.
struct Repo {
  // ASSERT macros return from the function and so can't stand in a constructor; EXPECT records the
  // failure and goes on.
  Repo() { EXPECT_EQ(git_repository_open_bare(&repo, kHistoryPath), 0); }
  ~Repo() { git_repository_free(repo); }
  // A copy would free the same repository twice.
  Repo(const Repo&) = delete;
  Repo& operator=(const Repo&) = delete;

  // The caller owns the commit and must free it. Null when HEAD leads to no commit, as on a branch
  // without one; paths() and summaries() then come back empty and summary() is "".
  git_commit* head() const {
    git_oid id;
    git_commit* c = nullptr;
    if (git_reference_name_to_id(&id, repo, "HEAD") != 0) return nullptr;
    EXPECT_EQ(git_commit_lookup(&c, repo, &id), 0);
    return c;
  }
  // Every path HEAD's tree holds, sorted.
  std::vector<std::string> paths() const {
    const std::unique_ptr<git_commit, void (*)(git_commit*)> c(head(), &git_commit_free);
    git_tree* t = nullptr;
    if (!c || git_commit_tree(&t, c.get()) != 0) return {};
    std::vector<std::string> out;
    // The callback has no capture, so it converts to the C function pointer libgit2 takes, and the
    // vector travels as the payload. For a file in a folder, root ends in a slash: "Attacks/" and
    // "x.md" give "Attacks/x.md".
    git_tree_walk(
        t, GIT_TREEWALK_PRE,
        [](const char* root, const git_tree_entry* e, void* payload) {
          if (git_tree_entry_type(e) == GIT_OBJECT_BLOB) {
            static_cast<std::vector<std::string>*>(payload)->push_back(std::string(root) +
                                                                       git_tree_entry_name(e));
          }
          // Zero goes on with the walk; a positive value would skip the entry's subtree and a
          // negative one would stop.
          return 0;
        },
        &out);
    git_tree_free(t);
    std::sort(out.begin(), out.end());
    return out;
  }
  size_t commits() const { return summaries().size(); }
  std::string summary() const {
    const std::unique_ptr<git_commit, void (*)(git_commit*)> c(head(), &git_commit_free);
    return c ? git_commit_summary(c.get()) : "";
  }
  // The summaries of every commit, newest first.
  std::vector<std::string> summaries() const {
    std::vector<std::string> out;
    // Follows first parents only. The parent is looked up before its child is freed, and it stays
    // null at the first commit or after a failed lookup, which ends the loop.
    for (git_commit* c = head(); c != nullptr;) {
      out.emplace_back(git_commit_summary(c));
      git_commit* parent = nullptr;
      if (git_commit_parentcount(c) > 0) {
        EXPECT_EQ(git_commit_parent(&parent, c, 0), 0);
      }
      git_commit_free(c);
      c = parent;
    }
    return out;
  }
  // Every file HEAD's tree holds, with its text.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const std::string& path : paths()) {
      const std::unique_ptr<git_commit, void (*)(git_commit*)> c(head(), &git_commit_free);
      git_tree* t = nullptr;
      git_tree_entry* e = nullptr;
      git_blob* b = nullptr;
      EXPECT_EQ(git_commit_tree(&t, c.get()), 0);
      EXPECT_EQ(git_tree_entry_bypath(&e, t, path.c_str()), 0);
      EXPECT_EQ(git_blob_lookup(&b, repo, git_tree_entry_id(e)), 0) << path;
      if (b != nullptr) {
        // Copied before the blob is freed, with the stored size, so text with NUL bytes comes back
        // whole.
        out[path] = std::string(static_cast<const char*>(git_blob_rawcontent(b)),
                                static_cast<size_t>(git_blob_rawsize(b)));
      }
      git_blob_free(b);
      git_tree_entry_free(e);
      git_tree_free(t);
    }
    return out;
  }

  git_repository* repo = nullptr;
};

// Every file of the library the history keeps, with its text: what HEAD should hold.
inline std::map<std::string, std::string> libraryFiles() {
  std::map<std::string, std::string> out;
  // The iterator is spelled out because disable_recursion_pending is a call on the iterator
  // itself, which a range-for hides.
  for (auto it = fs::recursive_directory_iterator("static");
       it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (name.starts_with('.') && name != ".ordered") {
      // Keeps the walk out of a dot folder; skipping the entry alone would still visit the files
      // in it.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    // is_regular_file follows links, so a link to a file needs the separate symlink check to be
    // left out.
    if (!it->is_regular_file() || it->is_symlink() || name.ends_with(".html")) continue;
    std::ifstream in(it->path(), std::ios::binary);
    // Keys are relative to static, the form Repo::paths() gives: "static/Attacks/x.md" becomes
    // "Attacks/x.md".
    out[it->path().lexically_relative("static").string()] =
        std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// The repositories set aside next to the history.
inline std::vector<std::string> setAside() {
  // directory_iterator lists in no fixed order, so neither does the result.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("var")) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("history.broken-")) out.push_back("var/" + name);
  }
  return out;
}

inline constexpr const char* kHead = "var/history/HEAD";
inline constexpr const char* kBranch = "var/history/refs/heads/master";

// Unlike put, takes the path as it stands and creates no folders.
inline void write(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), std::ssize(text));
}

// The files of the repository to damage: the loose objects of HEAD's tree and of one
// document as HEAD has it, and the pack (with its index) the first record made.
struct Damage {
  fs::path tree, blob, pack, idx;

  static fs::path loose(const git_oid& id) {
    char hex[GIT_OID_HEXSZ + 1];
    git_oid_tostr(hex, sizeof hex, &id);
    // Git's loose layout: the first two hex digits name the folder, the other 38 the file, so an
    // id starting "ab12" lies at objects/ab/12 and so on.
    return fs::path("var/history/objects") / std::string(hex, 2) / (hex + 2);
  }
  // HEAD must have a commit that holds the document. The tree and blob paths are worked out from
  // ids alone, without checking that loose files exist there.
  static Damage Find(const std::string& document) {
    Damage d;
    const Repo repo;
    const std::unique_ptr<git_commit, void (*)(git_commit*)> c(repo.head(), &git_commit_free);
    d.tree = loose(*git_commit_tree_id(c.get()));
    git_tree* t = nullptr;
    git_tree_entry* e = nullptr;
    EXPECT_EQ(git_commit_tree(&t, c.get()), 0);
    EXPECT_EQ(git_tree_entry_bypath(&e, t, document.c_str()), 0);
    d.blob = loose(*git_tree_entry_id(e));
    git_tree_entry_free(e);
    git_tree_free(t);
    // With several packs, the one listed last is kept.
    for (const auto& f : fs::directory_iterator("var/history/objects/pack")) {
      if (f.path().extension() == ".pack") d.pack = f.path();
    }
    d.idx = fs::path(d.pack).replace_extension(".idx");
    return d;
  }
};

struct Objects {
  size_t packs = 0;
  size_t loose = 0;
};

inline Objects countObjects() {
  Objects n;
  for (const auto& e : fs::recursive_directory_iterator("var/history/objects")) {
    if (e.path().extension() == ".pack") ++n.packs;
    // Loose objects sit in two-character folders, which leaves out the files in "pack" and "info".
    if (e.is_regular_file() && e.path().parent_path().filename().string().size() == 2) ++n.loose;
  }
  return n;
}

class HistoryTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so each gets its own TempWorkDir.
  serverkit::testing::TempWorkDir work_;
};

}  // namespace marrow::service::history_testing
