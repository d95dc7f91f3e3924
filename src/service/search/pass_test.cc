// Passes over the library on disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "service/search/search_fixture.h"

namespace marrow::service {
namespace {

// A pass over the library on disk: new and changed documents indexed, removed ones
// forgotten, the rest left alone.
TEST_F(SearchTest, SyncFollowsTheLibraryOnDisk) {
  std::filesystem::create_directories("static/Attacks/deep");
  std::ofstream("static/Attacks/deep/disk.md") << "# On disk\n\nzebra crossing\n";
  std::ofstream("static/Attacks/deep/disk.md.html") << "<h1>zebra html</h1>";
  std::ofstream("static/Attacks/.hidden.md") << "zebra hidden";
  ASSERT_TRUE(SyncSearchIndex());
  EXPECT_EQ(found("zebra"), std::vector<std::string>{"disk.md#on-disk"});
  // Documents indexed without a file on disk (as in the fixture) are gone after a pass.
  EXPECT_TRUE(found("prepared").empty());
  std::ofstream("static/Attacks/deep/disk.md") << "# On disk\n\nyak shaving today\n";
  ASSERT_TRUE(SyncSearchIndex());
  EXPECT_TRUE(found("zebra").empty());
  EXPECT_EQ(found("yak"), std::vector<std::string>{"disk.md#on-disk"});
  EXPECT_FALSE(SearchIndexing().indexing);
  // What the API writes is indexed as the version on disk: the next pass reads
  // nothing again. A document without text is found by its name.
  std::ofstream("static/Attacks/deep/disk.md") << "# On disk\n\nyak and gnu\n";
  ASSERT_TRUE(IndexDocument("Attacks/deep", "disk.md", "# On disk\n\nyak and gnu\n"));
  std::ofstream("static/Attacks/deep/blank.md") << "";
  ASSERT_TRUE(IndexDocument("Attacks/deep", "blank.md", ""));
  ASSERT_TRUE(SyncSearchIndex());
  EXPECT_EQ(SearchIndexing().total, 0u);
  EXPECT_EQ(found("gnu"), std::vector<std::string>{"disk.md#on-disk"});
  EXPECT_EQ(found("blank"), std::vector<std::string>{"blank.md#"});
  std::filesystem::remove_all("static/Attacks/deep");
  ASSERT_TRUE(SyncSearchIndex());
  EXPECT_TRUE(found("yak").empty());
}

// What a pass compares: every version on disk it has not indexed is taken, whatever
// left the index holding another one under a signature that looked current.
TEST_F(SearchTest, APassTakesEveryVersionTheIndexLacks) {
  namespace fs = std::filesystem;
  fs::create_directories("static/Attacks");
  ASSERT_TRUE(SyncSearchIndex());
  struct Case {
    const char* what;
    std::function<void()> make;  // leaves "zebra" on disk where the index lacks it
  };
  const std::vector<Case> cases = {
      // A request indexes the text it wrote, after a later version took its place.
      {"indexed text older than the file",
       [] {
         std::ofstream("static/Attacks/a.md") << "# A\n\nzebra\n";
         ASSERT_TRUE(IndexDocument("Attacks", "a.md", "# A\n\nyak\n"));
       }},
      // Written in place, with its size and time kept (a copy that keeps times).
      {"same size and time",
       [] {
         std::ofstream("static/Attacks/b.md") << "# B\n\nzzzzz\n";
         ASSERT_TRUE(SyncSearchIndex());
         struct stat st {};
         ASSERT_EQ(::stat("static/Attacks/b.md", &st), 0);
         std::fstream("static/Attacks/b.md", std::ios::in | std::ios::out) << "# B\n\nzebra\n";
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, "static/Attacks/b.md", times, 0), 0);
       }},
      // A document gone where a folder of its name now holds documents.
      {"a folder where a document was",
       [] {
         ASSERT_TRUE(IndexDocument("Attacks", "c.md", "# C\n\nold\n"));
         fs::create_directories("static/Attacks/c.md");
         std::ofstream("static/Attacks/c.md/inside.md") << "# Inside\n\nzebra\n";
         ASSERT_TRUE(IndexDocument("Attacks/c.md", "inside.md", "# Inside\n\nzebra\n"));
       }},
  };
  for (const auto& c : cases) {
    c.make();
    ASSERT_TRUE(SyncSearchIndex()) << c.what;
    EXPECT_EQ(found("zebra").size(), 1u) << c.what;
    fs::remove_all("static/Attacks");
    fs::create_directories("static/Attacks");
    ASSERT_TRUE(SyncSearchIndex()) << c.what;
    EXPECT_TRUE(found("zebra").empty()) << c.what;
  }
}

// What a pass takes for a document: a regular file that is neither hidden nor a
// rendered page, in folders that are not hidden, whatever the folder is named; links,
// to files or folders, are never followed.
TEST_F(SearchTest, APassIndexesWhatTheLibraryCallsDocuments) {
  namespace fs = std::filesystem;
  for (const char* dir : {"static/Attacks/.hidden", "static/Attacks/.ordered",
                          "static/Attacks/x.html", "static/Elsewhere"}) {
    fs::create_directories(dir);
  }
  const auto write = [](const std::string& path) { std::ofstream(path) << "# Doc\n\nzebra\n"; };
  for (const char* file :
       {"static/Attacks/doc.md", "static/Attacks/notes.txt", "static/Attacks/x.html/inside.md",
        "static/Attacks/doc.md.html", "static/Attacks/.draft.md", "static/Attacks/.hidden/in.md",
        "static/Attacks/.ordered/in.md", "static/Elsewhere/linked.md"}) {
    write(file);
  }
  std::ofstream("static/Elsewhere/.ordered") << "zebra.md\n";
  fs::create_symlink("../Elsewhere/linked.md", "static/Attacks/link.md");
  fs::create_directory_symlink("../Elsewhere", "static/Attacks/linked");
  ASSERT_TRUE(SyncSearchIndex());
  auto hits = found("zebra");
  std::sort(hits.begin(), hits.end());
  EXPECT_EQ(hits, (std::vector<std::string>{"doc.md#doc", "inside.md#doc", "linked.md#doc",
                                            "notes.txt#doc"}));
  auto r = Search("zebra", 50, 0);
  ASSERT_TRUE(r);
  for (const auto& h : r->hits) {
    if (h.file_name == "linked.md") {
      EXPECT_EQ(h.full_path, "Elsewhere");
    }
  }
}

// A folder the pass cannot list (here one deeper than the library's walk goes; for
// anyone but the superuser also one it may not read) keeps what the index holds below
// it, is logged, and the pass asks to be tried again when another may fare better. The
// rest of the library is taken all the same.
TEST_F(SearchTest, WhatTheIndexHoldsBelowAFolderThatCannotBeListedIsKept) {
  namespace fs = std::filesystem;
  std::string deep = "Attacks/deep";
  for (int i = 0; i < 260; ++i) deep += "/d";
  fs::create_directories("static/" + deep);
  std::ofstream("static/" + deep + "/kept.md") << "# Kept\n\nmarmalade\n";
  ASSERT_TRUE(IndexDocument(deep, "kept.md", "# Kept\n\nmarmalade\n"));
  fs::create_directories("static/Defenses");
  std::ofstream("static/Defenses/new.md") << "# New\n\nzebra\n";
  EXPECT_FALSE(SyncSearchIndex());
  EXPECT_EQ(found("marmalade"), std::vector<std::string>{"kept.md#kept"});
  EXPECT_EQ(found("zebra"), std::vector<std::string>{"new.md#new"});
  EXPECT_TRUE(SearchIndexing().indexing);  // until a pass takes the library whole
  if (::geteuid() == 0) return;            // the superuser lists any folder
  fs::remove_all("static/Attacks/deep");
  fs::create_directories("static/Attacks/locked");
  std::ofstream("static/Attacks/locked/kept.md") << "# Kept\n\nmarmalade\n";
  ASSERT_TRUE(IndexDocument("Attacks/locked", "kept.md", "# Kept\n\nmarmalade\n"));
  fs::permissions("static/Attacks/locked", fs::perms::none);
  EXPECT_TRUE(SyncSearchIndex());  // another pass would fare no better
  fs::permissions("static/Attacks/locked", fs::perms::owner_all);
  EXPECT_EQ(found("marmalade"), std::vector<std::string>{"kept.md#kept"});
}

}  // namespace
}  // namespace marrow::service
