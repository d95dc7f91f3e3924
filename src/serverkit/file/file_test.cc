/*
 * Checks the path functions against literal text and the directory functions against real entries.
 * The fixture creates a directory, a file, links to both and a dangling link under relative names,
 * so the tests depend on the working directory in force when SetUp runs. Error texts are compared
 * literally, which pins the wording as well as the outcome.
 */
#include "serverkit/file/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "serverkit/testing/temp_work_dir.h"

namespace serverkit::file {
namespace {

TEST(CleanPathTest, Table) {
  // In "../../a/.." the two leading ".." are fixed, so the last one removes only "a". "..." and
  // "..x" are ordinary names, and a backslash does not separate, so "a\..\.." is one element.
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"", "."},
      {"static", "static"},
      {"static//Attacks///sub/", "static/Attacks/sub"},
      {"static/./Attacks/.", "static/Attacks"},
      {"static/Attacks/../Defenses", "static/Defenses"},
      {"static/..", "."},
      {"static/../etc", "etc"},
      {"static/../../x", "../x"},
      {"../../a/..", "../.."},
      {"/../a/../..", "/"},
      {"/static//x/", "/static/x"},
      {"static/...", "static/..."},
      {"static/..x/.x", "static/..x/.x"},
      {"static/a\\..\\..", "static/a\\..\\.."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(JoinPathTest, SkipsEmptyElementsAndCleans) {
  EXPECT_EQ(JoinPath({"static", ""}), "static");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({"static", "Attacks/sub/", "x.md"}), "static/Attacks/sub/x.md");
  EXPECT_EQ(JoinPath({"static", "/Attacks"}), "static/Attacks");
  // Cleaning sees the joined text, so ".." in one element removes the element before it.
  EXPECT_EQ(JoinPath({"static", "../etc"}), "etc");
}

class FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory("dir");
    // The temporary stream closes at the end of the statement, so the content is written before a
    // test looks.
    std::ofstream("file") << "x";
    std::filesystem::create_symlink("dir", "link-to-dir");
    std::filesystem::create_symlink("file", "link-to-file");
    std::filesystem::create_symlink("missing", "dangling");
  }
  // As a member it is constructed before SetUp runs and destroyed after the test body.
  testing::TempWorkDir work_;
};

TEST_F(FileSystemTest, ExistenceTestsFollowLinksAndTreatQueryFailuresAsMissing) {
  // Missing stands for false without an error, Yes for true, and WrongKind for a failed result.
  enum Want { Missing, Yes, WrongKind };
  const struct {
    std::string path;
    Want dir, file;
  } cases[] = {
      {"dir", Yes, WrongKind},          {"file", WrongKind, Yes},
      {"link-to-dir", Yes, WrongKind},  {"link-to-file", WrongKind, Yes},
      {"dangling", Missing, Missing},   {"missing", Missing, Missing},
      {"file/below", Missing, Missing},  // ENOTDIR, not an error
  };
  for (const auto& c : cases) {
    Result<bool> d = DirExists(c.path);
    Result<bool> f = FileExists(c.path);
    if (c.dir == WrongKind) {
      ASSERT_FALSE(d) << c.path;
      EXPECT_EQ(d.error().Text(), "expected directory, but found file");
      // The wrapped error must still match, which exercises the walk along the causes.
      EXPECT_TRUE(IsWantDirGotFile(Wrap(d.error(), "context")));
      EXPECT_FALSE(IsWantFileGotDir(d.error()));
    } else {
      ASSERT_TRUE(d) << c.path;
      EXPECT_EQ(*d, c.dir == Yes) << c.path;
    }
    if (c.file == WrongKind) {
      ASSERT_FALSE(f) << c.path;
      EXPECT_EQ(f.error().Text(), "expected file, but found directory");
      EXPECT_TRUE(IsWantFileGotDir(f.error()));
    } else {
      ASSERT_TRUE(f) << c.path;
      EXPECT_EQ(*f, c.file == Yes) << c.path;
    }
  }
}

TEST_F(FileSystemTest, MkdirAllCreatesMissingParentsWithMode755) {
  // With the mask cleared, the directories get exactly the mode passed; a mask of 077 would leave
  // 0700. The mask belongs to the whole process, so it is put back before an ASSERT can leave the
  // test.
  const mode_t old_mask = ::umask(0);
  Status st = MkdirAll("dir//a/./b/c/");
  ::umask(old_mask);
  ASSERT_TRUE(st) << st.error().Text();
  for (const char* p : {"dir/a", "dir/a/b", "dir/a/b/c"}) {
    struct stat info {};
    ASSERT_EQ(::stat(p, &info), 0) << p;
    EXPECT_TRUE(S_ISDIR(info.st_mode)) << p;
    // 07777 drops the file type bits but keeps setuid, setgid and sticky in the comparison.
    EXPECT_EQ(info.st_mode & 07777, 0755U) << p;
  }
  EXPECT_TRUE(MkdirAll("dir/a/b/c"));
  EXPECT_TRUE(MkdirAll("link-to-dir"));
}

TEST_F(FileSystemTest, MkdirAllNamesTheNonDirectoryInTheWay) {
  // The recursion goes from "file/a/b" to "file/a" to "file", where stat first succeeds and finds
  // no directory; hence the error names "file", not the path asked for.
  Status st = MkdirAll("file/a/b");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "mkdir file: not a directory");
  st = MkdirAll("file");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "mkdir file: not a directory");
}

}  // namespace
}  // namespace serverkit::file
