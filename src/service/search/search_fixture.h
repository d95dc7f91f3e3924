// The search room's tests: a small library indexed in a temporary working directory.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "serverkit/testing/temp_work_dir.h"
#include "service/search/search.h"

namespace marrow::service {

// The hits of q, as "file name#anchor".
inline std::vector<std::string> found(std::string_view q) {
  auto r = Search(q, 50, 0);
  EXPECT_TRUE(r) << q << ": " << (r ? "" : r.error().Text());
  std::vector<std::string> out;
  if (!r) return out;
  for (const auto& h : r->hits) out.push_back(h.file_name + "#" + h.anchor);
  return out;
}

// Three documents indexed as requests index them, none of them on disk.
class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(IndexDocument("Attacks/Web", "SQL Injection.md",
                              "# SQL Injection\n\nAttackers inject queries.\n\n"
                              "## Prevention\n\nUse prepared statements when x < y && z.\n"));
    ASSERT_TRUE(
        IndexDocument("Defenses", "纵深防御.md",
                      "# 一、威胁模型\n\n攻击者可以注入查询。\n\n## 二、纵深防御\n\n多层防护。\n"));
    ASSERT_TRUE(
        IndexDocument("Defenses", "cafe.md",
                      "# Café culture\n\nNaïve coffee notes on the prevention of spills.\n"));
  }
  serverkit::testing::TempWorkDir dir_;
};

}  // namespace marrow::service
