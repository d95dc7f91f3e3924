// Passes over the library on disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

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

}  // namespace
}  // namespace marrow::service
