// What searches are told of the index's upkeep.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "service/search/search_fixture.h"

namespace marrow::service {
namespace {

// "indexing" says the index lacks a change answered before it: a hold, a change
// answered first, never a change a request stores itself.
TEST_F(SearchTest, IndexingTellsWhatTheIndexLacks) {
  std::filesystem::create_directories("static/Attacks");
  ASSERT_TRUE(SyncSearchIndex());
  EXPECT_FALSE(SearchIndexing().indexing);
  std::ofstream("static/Attacks/mine.md") << "# Mine\n\nzebra\n";
  ASSERT_TRUE(IndexDocument("Attacks", "mine.md", "# Mine\n\nzebra\n"));
  ASSERT_TRUE(ForgetDocument("Defenses", "cafe.md"));
  EXPECT_FALSE(SearchIndexing().indexing);
  {
    const SearchPassHold hold;
    std::ofstream("static/Attacks/held.md") << "# Held\n\nzebra\n";
    EXPECT_TRUE(SearchIndexing().indexing);
  }
  EXPECT_TRUE(SearchIndexing().indexing);  // until the pass after it ends
  ASSERT_TRUE(SyncSearchIndex());
  EXPECT_FALSE(SearchIndexing().indexing);
  EXPECT_EQ(found("zebra").size(), 2u);
  MarkSearchIndexBehind();
  EXPECT_TRUE(SearchIndexing().indexing);
  ASSERT_TRUE(SyncSearchIndex());
  EXPECT_FALSE(SearchIndexing().indexing);
}

}  // namespace
}  // namespace marrow::service
