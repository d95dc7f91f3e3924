// What changes tell the index: documents indexed and forgotten.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace marrow::service
