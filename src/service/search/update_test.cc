// What changes tell the index: documents indexed and forgotten.
#include "service/search/update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "service/library/changes.h"
#include "service/search/search_fixture.h"

namespace marrow::service {
namespace {

TEST_F(SearchTest, ForgetsDocumentsAndFoldersAndSuggestsSpellings) {
  auto r = Search("injecton", 10, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->suggestion, "injection");
  // A word spelt right is not corrected into a more common one that finds no more.
  ASSERT_TRUE(IndexDocument("Attacks", "rare.md", "# Rare\n\ninjector\n"));
  r = Search("injector", 10, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->suggestion, "");
  ASSERT_TRUE(IndexDocument("Attacks/Web", "SQL Injection.md", "# Other\n\nnothing here\n"));
  EXPECT_TRUE(found("prepared").empty());
  EXPECT_EQ(found("nothing"), std::vector<std::string>{"SQL Injection.md#other"});
  ASSERT_TRUE(ForgetDocument("Attacks", "Web"));
  EXPECT_TRUE(found("nothing").empty());
  ASSERT_TRUE(ForgetDocument("Defenses", "cafe.md"));
  EXPECT_TRUE(found("coffee").empty());
  EXPECT_FALSE(found("纵深").empty());
}

// A change through the write path tells the index what it did. What it stored is
// indexed from its conversion's sections, the source not parsed again, under the
// signature of the file as it went in, so the next pass reads nothing again; what it
// removed is forgotten, a folder with all it holds; a change of many entries at once
// leaves them to a pass, and the index is behind until it ends.
TEST_F(SearchTest, AChangeTellsTheIndexWhatItDid) {
  DerivedState& index = search_internal::IndexState();
  std::filesystem::create_directories("static/Attacks");
  const std::string source = "# Mine\n\nfromsource\n";
  std::ofstream("static/Attacks/mine.md") << source;
  // Sections other than the source's own show which the index took.
  const std::vector<markdown::Section> sections = {
      {.heading = "Mine", .id = "mine", .level = 1, .text = "fromsections\n"}};
  StoredDocument stored{
      .folder = "Attacks", .name = "mine.md", .source = source, .sections = &sections};
  ASSERT_EQ(::lstat("static/Attacks/mine.md", &stored.st), 0);
  EXPECT_EQ(index.After(Change{.action = "upload",
                               .paths = {"Attacks/mine.md"},
                               .stored = {stored},
                               .removed = {"Attacks/Web"}},
                        {}),
            "");
  EXPECT_EQ(found("fromsections"), std::vector<std::string>{"mine.md#mine"});
  EXPECT_TRUE(found("fromsource").empty());
  EXPECT_TRUE(found("prepared").empty());  // all below Attacks/Web
  EXPECT_FALSE(SearchIndexing().indexing);
  ASSERT_TRUE(SyncSearchIndex());
  EXPECT_EQ(SearchIndexing().total, 0u);
  EXPECT_EQ(found("fromsections"), std::vector<std::string>{"mine.md#mine"});

  // Without sections the source is read for them; without a status the file is, to
  // see whether it holds the source.
  const std::string plain = "# Plain\n\nyak\n";
  std::ofstream("static/Attacks/plain.md") << plain;
  (void)index.After(Change{.action = "save",
                           .stored = {{.folder = "Attacks", .name = "plain.md", .source = plain}}},
                    {});
  EXPECT_EQ(found("yak"), std::vector<std::string>{"plain.md#plain"});
  ASSERT_TRUE(SyncSearchIndex());
  EXPECT_EQ(SearchIndexing().total, 0u);

  (void)index.After(Change{.action = "move", .removed = {"Attacks/mine.md"}, .bulk = true}, {});
  EXPECT_TRUE(found("fromsections").empty());
  EXPECT_TRUE(SearchIndexing().indexing);
  ASSERT_TRUE(SyncSearchIndex());
  EXPECT_FALSE(SearchIndexing().indexing);
}

}  // namespace
}  // namespace marrow::service
