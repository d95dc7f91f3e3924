// Packing: loose objects into packs beside the commits, and the packs into one.
#include "service/history/history.h"

#include <algorithm>
#include <chrono>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "service/history/history_testing.h"

namespace marrow::service {
namespace {

using namespace history_testing;

// Loose objects go into a pack every few hundred commits; every version still reads
// back, and the files each commit adds do not pile up.
TEST_F(HistoryTest, ObjectsArePackedAndStillRead) {
  put("Attacks/x.md", "v0");
  ASSERT_TRUE(OpenHistory());
  for (int i = 1; i <= 450; ++i) {
    put("Attacks/x.md", fmt::format("v{}", i));
    ASSERT_TRUE(RecordChange("save", {"Attacks/x.md"})) << i;
  }
  ASSERT_TRUE(WaitForPacking(std::chrono::seconds(30)));
  const Objects objects = countObjects();
  EXPECT_GE(objects.packs, 1u);
  // Some 1,800 objects were made; those of the commits since the pack are loose.
  EXPECT_LT(objects.loose, 450u);
  auto v = DocumentVersions("Attacks", "x.md", 1000);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 451u);
  EXPECT_EQ(DocumentAt(v->back().id, "Attacks", "x.md").value(), "v0");
  EXPECT_EQ(DocumentAt((*v)[200].id, "Attacks", "x.md").value(), "v250");
  EXPECT_EQ(DocumentAt(v->front().id, "Attacks", "x.md").value(), "v450");
}

// Packs are made beside the commits, and once they are many they become one; the
// history reads the same throughout, and after it is opened again.
TEST_F(HistoryTest, PacksStayFewAndEveryVersionReads) {
  SetPackingPolicy({.every_commits = 10, .loose_at_open = 5, .after_open = {}, .max_packs = 3});
  put("Attacks/x.md", "v0");
  put("Defenses/y.md", "y");
  ASSERT_TRUE(OpenHistory());
  size_t most_packs = 0;
  for (int i = 1; i <= 65; ++i) {
    put("Attacks/x.md", fmt::format("v{}", i));
    ASSERT_TRUE(RecordChange("save", {"Attacks/x.md"})) << i;
    if (i % 10 == 0) {
      ASSERT_TRUE(WaitForPacking(std::chrono::seconds(30)));
      most_packs = std::max(most_packs, countObjects().packs);
    }
  }
  // The library's first record is a pack of its own; 10 and 20 commits made one each,
  // and at 30 they became one; 40 and 50 made one each, and at 60 they became one.
  EXPECT_EQ(most_packs, 3u);
  EXPECT_EQ(countObjects().packs, 1u);
  EXPECT_GT(countObjects().loose, 0u);  // the last five commits'
  auto check = [] {
    auto v = DocumentVersions("Attacks", "x.md", 1000);
    ASSERT_TRUE(v);
    ASSERT_EQ(v->size(), 66u);
    for (size_t i = 0; i < v->size(); ++i) {
      EXPECT_EQ(DocumentAt((*v)[i].id, "Attacks", "x.md").value(), fmt::format("v{}", 65 - i));
    }
    EXPECT_EQ(DocumentVersions("Defenses", "y.md").value().size(), 1u);
  };
  check();
  // Opened again with loose objects about, it packs them.
  ASSERT_TRUE(OpenHistory());
  ASSERT_TRUE(WaitForPacking(std::chrono::seconds(30)));
  EXPECT_EQ(countObjects().loose, 0u);
  check();
  SetPackingPolicy({});
}

}  // namespace
}  // namespace marrow::service
