// The server's FoldText against the table of folding cases in tests/data/folding.json,
// which tests/js/fold.test.mjs holds the front-end's fold to as well. The table says
// what the server folds each input to; folding that again must change nothing.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "service/search/search_text.h"

namespace marrow::folding_test {
namespace {

struct Case {
  std::string input;
  std::string folded;
};

// The table's cases; problem says why when the file cannot be read as one.
std::vector<Case> loadCases(std::string& problem) {
  std::ifstream in(MKB_FOLDING_CASES, std::ios::binary);
  if (!in) {
    problem = "cannot open " MKB_FOLDING_CASES;
    return {};
  }
  std::ostringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(text.str(), ec);
  const auto* table = ec ? nullptr : doc.if_object();
  const auto* found = table ? table->if_contains("cases") : nullptr;
  const auto* cases = found ? found->if_array() : nullptr;
  if (!cases) {
    problem = "no array of cases in " MKB_FOLDING_CASES;
    return {};
  }
  std::vector<Case> out;
  for (const auto& entry : *cases) {
    const auto* c = entry.if_object();
    const auto* input = c ? c->if_contains("input") : nullptr;
    const auto* folded = c ? c->if_contains("folded") : nullptr;
    if (!input || !folded || !input->is_string() || !folded->is_string()) {
      problem = "case " + std::to_string(out.size()) + " lacks its input or folded text";
      return {};
    }
    out.push_back({std::string(input->get_string()), std::string(folded->get_string())});
  }
  return out;
}

TEST(FoldingTableTest, ServerFoldsEveryCaseAsTheTableSays) {
  std::string problem;
  const std::vector<Case> cases = loadCases(problem);
  ASSERT_TRUE(problem.empty()) << problem;
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    EXPECT_EQ(service::FoldText(c.input), c.folded) << "input: " << c.input;
    EXPECT_EQ(service::FoldText(c.folded), c.folded) << "folded again: " << c.folded;
  }
}

}  // namespace
}  // namespace marrow::folding_test
