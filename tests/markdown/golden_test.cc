// Every case of every golden file in tests/data/markdown (see example_file.h for the
// format), converted as an upload would be and compared byte for byte.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "example_file.h"
#include "service/markdown/convert.h"
#include "service/markdown/sections.h"

namespace marrow::markdown_test {
namespace {

namespace md = marrow::service::markdown;

std::vector<std::string> goldenFiles() {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(MKB_MARKDOWN_DATA_DIR, ec)) {
    if (entry.path().extension() == ".txt") files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<Example> goldenExamples() {
  std::vector<Example> all;
  for (const auto& file : goldenFiles()) {
    if (auto examples = LoadExamples(file))
      all.insert(all.end(), examples->begin(), examples->end());
  }
  return all;
}

// The parameterised cases come from the files that load; this reports those that do not.
TEST(GoldenFilesTest, EveryFileLoadsAndHoldsCases) {
  const auto files = goldenFiles();
  ASSERT_FALSE(files.empty()) << "no golden files in " << MKB_MARKDOWN_DATA_DIR;
  for (const auto& file : files) {
    auto examples = LoadExamples(file);
    ASSERT_TRUE(examples) << examples.error().Text();
    EXPECT_FALSE(examples->empty()) << file << " holds no cases";
  }
}

class GoldenTest : public ::testing::TestWithParam<Example> {};

// Tweet cards are asked of a port where nothing listens: a tweet case records the
// error card, and no test leaves the machine.
md::ConverterOptions offline() {
  md::ConverterOptions options;
  options.oembed_url = "http://127.0.0.1:1/oembed";
  options.tweet_deadline = std::chrono::milliseconds(2000);
  return options;
}

TEST_P(GoldenTest, ConvertsAsRecorded) {
  const Example& e = GetParam();
  auto html = md::ConvertMarkdown(e.markdown, offline());
  ASSERT_TRUE(html) << html.error().Text();
  EXPECT_EQ(*html, e.html) << e.file << ":" << e.line << " (" << e.section << ")\n" << e.markdown;
}

// One parse gives both: what an upload indexes from its conversion is what the index's
// own reading of the source would give.
TEST_P(GoldenTest, GivesTheSectionsSplitSectionsReads) {
  const Example& e = GetParam();
  std::vector<md::Section> sections;
  auto html = md::ConvertMarkdown(e.markdown, offline(), &sections);
  ASSERT_TRUE(html) << html.error().Text();
  EXPECT_EQ(sections, md::SplitSections(e.markdown))
      << e.file << ":" << e.line << " (" << e.section << ")\n"
      << e.markdown;
}

std::string caseName(const ::testing::TestParamInfo<Example>& info) {
  std::string name = info.param.file.substr(0, info.param.file.rfind('.'));
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name + "_line" + std::to_string(info.param.line);
}

INSTANTIATE_TEST_SUITE_P(Files, GoldenTest, ::testing::ValuesIn(goldenExamples()), caseName);

}  // namespace
}  // namespace marrow::markdown_test
