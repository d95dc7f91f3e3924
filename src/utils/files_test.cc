#include "utils/files.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "serverkit/testing/temp_work_dir.h"

namespace marrow::utils {
namespace {

mode_t modeOf(const char* path) {
  struct stat st {};
  EXPECT_EQ(::stat(path, &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> entries(const char* dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  return names;
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_mask_ = ::umask(0);
    std::filesystem::create_directory("d");
  }
  void TearDown() override { ::umask(old_mask_); }

  serverkit::testing::TempWorkDir work_;
  mode_t old_mask_ = 0;
};

using WriteFn = serverkit::Status (*)(const std::string&, std::string_view, mode_t);

TEST_F(FilesTest, BothWritersCreateWithModeAndReplaceKeepingTheExistingMode) {
  for (WriteFn write : {&WriteFile, &WriteFileAtomic}) {
    ASSERT_TRUE(write("d/new", "first content", 0640));
    EXPECT_EQ(modeOf("d/new"), 0640U);
    ASSERT_TRUE(write("d/new", "short", 0600));
    EXPECT_EQ(*ReadFile("d/new"), "short");
    EXPECT_EQ(modeOf("d/new"), 0640U);
    std::filesystem::remove("d/new");
  }
}

TEST_F(FilesTest, AtomicWriteLeavesNoTemporaryFileBehind) {
  ASSERT_TRUE(WriteFileAtomic("d/.ordered", "{}", 0644));
  ASSERT_TRUE(WriteFileAtomic("d/.ordered", "{\"orders\":null}", 0644));
  EXPECT_EQ(entries("d"), std::vector<std::string>{".ordered"});

  // The rename fails on a directory in the target's place; the temporary file must go.
  std::filesystem::create_directory("d/sub");
  serverkit::Status st = WriteFileAtomic("d/sub", "x", 0644);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "rename d/sub: is a directory");
  EXPECT_EQ(entries("d").size(), 2U);
}

TEST_F(FilesTest, ErrorsNameTheStepAndTheTarget) {
  std::ofstream("d/file") << "x";
  const struct {
    WriteFn write;
    std::string path, want;
  } cases[] = {
      {&WriteFile, "missing/x", "open missing/x: no such file or directory"},
      {&WriteFileAtomic, "missing/x", "open missing/x: no such file or directory"},
      {&WriteFileAtomic, "d/file/x", "open d/file/x: not a directory"},
      {&WriteFile, "d", "open d: is a directory"},
  };
  for (const auto& c : cases) {
    serverkit::Status st = c.write(c.path, "data", 0644);
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().Text(), c.want);
  }
  EXPECT_EQ(ReadFile("missing").error().Text(), "open missing: no such file or directory");
  EXPECT_EQ(ReadFile("d").error().Text(), "read d: is a directory");
}

}  // namespace
}  // namespace marrow::utils
