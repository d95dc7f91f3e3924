// The index itself: made again when missing or damaged, read as it is by read-only instances.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "service/search/search_fixture.h"
#include "utils/flags/settings.h"

namespace marrow::service {
namespace {

// An index removed or replaced under the server is made again (and refilled by the next pass).
TEST_F(SearchTest, AMissingIndexIsMadeAgain) {
  std::filesystem::remove_all(kSearchIndexPath);
  EXPECT_TRUE(found("prepared").empty());
  ASSERT_TRUE(IndexDocument("Attacks", "again.md", "# Again\n\nprepared\n"));
  EXPECT_EQ(found("prepared"), std::vector<std::string>{"again.md#again"});
  // A file where the index should be is set aside too.
  std::filesystem::remove_all(kSearchIndexPath);
  std::ofstream(kSearchIndexPath) << "not an index";
  ASSERT_TRUE(IndexDocument("Attacks", "third.md", "# Third\n\nprepared\n"));
  EXPECT_EQ(found("prepared"), std::vector<std::string>{"third.md#third"});
}

// A read-only instance reads the index the primary writes, as it is at each query.
TEST_F(SearchTest, ReadOnlyInstancesReadThePrimarysIndex) {
  utils::flags::ReadOnly = true;
  EXPECT_EQ(found("prepared"), std::vector<std::string>{"SQL Injection.md#prevention"});
  ASSERT_TRUE(IndexDocument("Attacks", "later.md", "# Later\n\nprepared again\n"));
  EXPECT_EQ(found("prepared").size(), 2u);
  utils::flags::ReadOnly = false;
}

// The damage an index meets while in use: every search still answers, with nothing
// and "indexing" until the pass has made the index again from the library; what a
// request stores meanwhile goes into the new index at once.
TEST_F(SearchTest, ADamagedIndexIsMadeAgainFromTheLibrary) {
  namespace fs = std::filesystem;
  const auto glass = [](const std::function<void(const fs::path&)>& damage) {
    return [damage] {
      for (const auto& f : fs::directory_iterator(kSearchIndexPath)) {
        if (f.path().extension() == ".glass") damage(f.path());
      }
    };
  };
  struct Case {
    const char* what;
    std::function<void()> damage;
  };
  const std::vector<Case> cases = {
      {"truncated", glass([](const fs::path& f) { fs::resize_file(f, 0); })},
      {"replaced", glass([](const fs::path& f) {
         fs::remove(f);
         std::ofstream(f) << "not a table";
       })},
      {"removed", [] { fs::remove_all(kSearchIndexPath); }},
  };
  fs::create_directories("static/Attacks");
  std::ofstream("static/Attacks/kept.md") << "# Kept\n\nmarmalade on toast\n";
  for (const auto& c : cases) {
    ASSERT_TRUE(SyncSearchIndex()) << c.what;
    ASSERT_EQ(found("marmalade"), std::vector<std::string>{"kept.md#kept"}) << c.what;
    c.damage();
    EXPECT_TRUE(found("marmalade").empty()) << c.what;
    EXPECT_TRUE(SearchIndexing().indexing) << c.what;
    std::ofstream("static/Attacks/new.md") << "# New\n\nmarmalade again\n";
    ASSERT_TRUE(IndexDocument("Attacks", "new.md", "# New\n\nmarmalade again\n")) << c.what;
    EXPECT_EQ(found("marmalade"), std::vector<std::string>{"new.md#new"}) << c.what;
    ASSERT_TRUE(SyncSearchIndex()) << c.what;
    EXPECT_EQ(found("marmalade").size(), 2u) << c.what;
    EXPECT_FALSE(SearchIndexing().indexing) << c.what;
    fs::remove("static/Attacks/new.md");
  }
}

// Damage Xapian meets only when it reads a block, in an index too large to be held in
// memory: searches and stores alike set it aside.
TEST_F(SearchTest, DamageMetWhileReadingSetsTheIndexAside) {
  namespace fs = std::filesystem;
  fs::create_directories("static/Attacks/many");
  for (int i = 0; i < 3000; ++i) {
    std::ofstream("static/Attacks/many/d" + std::to_string(i) + ".md")
        << "# Doc\n\nword" << i << " and the common text of every document here\n";
  }
  ASSERT_TRUE(SyncSearchIndex());
  ASSERT_EQ(found("word1234").size(), 1u);
  for (const auto& f : fs::directory_iterator(kSearchIndexPath)) {
    if (f.path().extension() != ".glass") continue;
    const auto size = fs::file_size(f.path());
    std::fstream(f.path(), std::ios::in | std::ios::out | std::ios::binary)
        << std::string(size, '\0');
  }
  EXPECT_TRUE(found("word2345").empty());
  EXPECT_TRUE(SearchIndexing().indexing);
  ASSERT_TRUE(SyncSearchIndex());
  EXPECT_EQ(found("word2345").size(), 1u);
  EXPECT_FALSE(SearchIndexing().indexing);
}

// A read-only instance never writes the primary's index: one that cannot be read
// answers nothing, and what the primary makes again is read once it is there.
TEST_F(SearchTest, ReadOnlyInstancesReadTheIndexMadeAgain) {
  std::filesystem::create_directories("static/Attacks");
  std::ofstream("static/Attacks/kept.md") << "# Kept\n\nmarmalade\n";
  ASSERT_TRUE(SyncSearchIndex());
  utils::flags::ReadOnly = true;
  EXPECT_EQ(found("marmalade"), std::vector<std::string>{"kept.md#kept"});
  std::vector<std::filesystem::path> files;
  for (const auto& f : std::filesystem::directory_iterator(kSearchIndexPath)) {
    if (f.path().extension() == ".glass") {
      std::filesystem::resize_file(f.path(), 0);
      files.push_back(f.path());
    }
  }
  EXPECT_TRUE(found("marmalade").empty());
  for (const auto& f : files) EXPECT_EQ(std::filesystem::file_size(f), 0u) << f;
  utils::flags::ReadOnly = false;
  EXPECT_TRUE(found("marmalade").empty());  // the primary sets it aside
  ASSERT_TRUE(SyncSearchIndex());
  utils::flags::ReadOnly = true;
  EXPECT_EQ(found("marmalade"), std::vector<std::string>{"kept.md#kept"});
  utils::flags::ReadOnly = false;
}

}  // namespace
}  // namespace marrow::service
