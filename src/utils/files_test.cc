/*
 * Runs the file writers, the staged write, the temporary-name check and the sweep against a real
 * file system, and judges them by what is left there: contents, modes, directory entries and error
 * texts. The fixture clears the process's file-creation mask and makes the directory "d" before
 * each of its tests, which then work through relative paths. The temporary-name test touches no
 * files and needs no fixture.
 */
#include "utils/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "serverkit/testing/temp_work_dir.h"

namespace marrow::utils {
namespace {

// The mask drops the file-type bits, leaving permissions that compare directly with an octal mode.
// When stat fails, the expectation is recorded and 0 comes back.
mode_t modeOf(const char* path) {
  struct stat st {};
  EXPECT_EQ(::stat(path, &st), 0) << path;
  return st.st_mode & 07777;
}

// Hidden names are listed too, so a leftover temporary file shows up. The order is unspecified:
// compare the whole list only where one name is expected, otherwise its size.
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
    // With a mask such as 077, a file asked for with 0640 would get 0600 and the exact mode checks
    // would fail. The mask belongs to the whole process, so TearDown puts it back.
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
    // Shorter than the first content, so a tail left from the old data would show. The 0600 must
    // have no effect, as the file already exists with 0640.
    ASSERT_TRUE(write("d/new", "short", 0600));
    EXPECT_EQ(*ReadFile("d/new"), "short");
    EXPECT_EQ(modeOf("d/new"), 0640U);
    // The next writer must create the file itself; otherwise it would inherit this one's mode and
    // its creation would go untested.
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

TEST_F(FilesTest, StagedWriteShowsNothingUntilItsCommitAndLeavesNothingWhenDropped) {
  const serverkit::file::Tree tree("d");
  ASSERT_TRUE(WriteFile("d/kept", "old", 0600));
  {
    auto staged = StageFileAtomic(tree, "d/kept", "new", 0644);
    ASSERT_TRUE(staged) << staged.error().Text();
    EXPECT_EQ(*ReadFile("d/kept"), "old");
    EXPECT_EQ(entries("d").size(), 2U);  // and the locked temporary file
    ASSERT_TRUE(staged->SyncFileSystem());
    ASSERT_TRUE(staged->Commit());
    // Works because the sync goes through the directory's descriptor, which Commit leaves open.
    ASSERT_TRUE(staged->SyncFileSystem());  // also once the file is closed
  }
  EXPECT_EQ(*ReadFile("d/kept"), "new");
  EXPECT_EQ(modeOf("d/kept"), 0600U);
  {
    auto dropped = StageFileAtomic(tree, "d/never", "x", 0644);
    ASSERT_TRUE(dropped);
  }
  // The destructor unlinks only while the file is still open: that removes the dropped write's
  // temporary file and skips the committed one.
  EXPECT_EQ(entries("d"), std::vector<std::string>{"kept"});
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
  // A directory can be opened read-only, so the failing step is the read, not the open.
  EXPECT_EQ(ReadFile("d").error().Text(), "read d: is a directory");
}

TEST(TempFileNameTest, OnlyTheWritersOwnPattern) {
  const struct {
    std::string_view name;
    bool want;
  } cases[] = {
      {".x.md.tmp-0123456789abcdef", true},
      {"..ordered.tmp-fedcba9876543210", true},
      {".a.tmp-0123456789ABCDEF", false},  // upper case is not ours
      {".a.tmp-0123456789abcde", false},   // 15 digits
      {".a.tmp-0123456789abcdef0", false},
      {"a.tmp-0123456789abcdef", false},  // not hidden
      {"..tmp-0123456789abcdef", false},  // no name
      {".ordered", false},
      {".x.md.tmp-0123456789abcdeg", false},
  };
  // The marker and digits take 5 + 16 = 21 characters and the leading dot one more, so a name
  // needs at least 23. "..tmp-0123456789abcdef" has 22, which leaves nothing for the target's
  // name.
  for (const auto& c : cases) EXPECT_EQ(IsTempFileName(c.name), c.want) << c.name;
}

// Leftovers of interrupted writes go, at any depth; a write in progress (its file
// locked, here by this test), other names, and whatever lies behind a link stay.
TEST_F(FilesTest, SweepRemovesLeftoversOnly) {
  std::filesystem::create_directories("lib/a/b");
  std::filesystem::create_directories("elsewhere");
  const std::vector<std::string> leftovers = {"lib/.x.md.tmp-0123456789abcdef",
                                              "lib/a/b/..ordered.tmp-00000000000000ff"};
  const std::vector<std::string> kept = {"lib/a/x.md", "lib/a/.ordered", "lib/a/.x.tmp-12",
                                         "elsewhere/.y.tmp-0123456789abcdef"};
  for (const auto& p : leftovers) std::ofstream(p) << "half a write";
  for (const auto& p : kept) std::ofstream(p) << "keep";
  // The target resolves from lib/a, so the link really leads to elsewhere, where a matching name
  // would be removed if the sweep followed it.
  std::filesystem::create_directory_symlink("../../elsewhere", "lib/a/link");
  const std::string busy = "lib/a/.busy.md.tmp-0123456789abcdef";
  std::ofstream(busy) << "being written";
  const int busy_fd = ::open(busy.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(busy_fd, 0);
  // flock locks belong to the open file description, so the sweep's own open of this file
  // conflicts with the lock even within one process.
  ASSERT_EQ(::flock(busy_fd, LOCK_EX), 0);

  const serverkit::file::Tree tree("lib");
  auto swept = RemoveTempFiles(tree);
  ::close(busy_fd);
  ASSERT_TRUE(swept) << swept.error().Text();
  EXPECT_EQ(swept->files, 2U);
  EXPECT_EQ(swept->bytes, 2 * std::string_view("half a write").size());
  for (const auto& p : leftovers) EXPECT_FALSE(std::filesystem::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(std::filesystem::exists(p)) << p;
  EXPECT_TRUE(std::filesystem::exists(busy));
  // An atomic write leaves none of its own behind, and locks its file while it writes.
  ASSERT_TRUE(WriteFileAtomic(tree, "lib/a/x.md", "new", 0644));
  EXPECT_EQ(RemoveTempFiles(tree)->files, 1U);  // the busy one, now that it is free
  EXPECT_EQ(*ReadFile(tree, "lib/a/x.md"), "new");
}

}  // namespace
}  // namespace marrow::utils
