/*
 * Runs SpillFile against a real temporary directory and judges it by what is left on disk. One
 * test follows a file through Open, WriteAll and Close and then inspects its name, mode and
 * content. The other counts directory entries while ownership moves between objects, so a leaked
 * or wrongly removed file shows up as a wrong count.
 */
#include "serverkit/http/protocol/spill_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "serverkit/testing/temp_work_dir.h"

namespace serverkit::http {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;

class SpillFileTest : public ::testing::Test {
 protected:
  size_t entries() const {
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }

  testing::TempWorkDir work_;
  // Initialized from work_, so it must stay declared after it.
  fs::path dir_ = work_.Path();
};

TEST_F(SpillFileTest, CloseHandsOverAPrivateFileWithEverythingWritten) {
  // 200 << 10 is 204800 bytes, written after the five of "head,".
  const std::string big(200 << 10, 'x');
  // Open adds a slash only when dir lacks one; both spellings must give the same parent directory.
  for (const std::string& dir : {dir_.string(), dir_.string() + "/"}) {
    SCOPED_TRACE(dir);
    std::string path;
    {
      SpillFile spill;
      EXPECT_FALSE(spill.IsOpen());
      ASSERT_TRUE(spill.Open(dir));
      EXPECT_TRUE(spill.IsOpen());
      ASSERT_TRUE(spill.WriteAll("head,"));
      ASSERT_TRUE(spill.WriteAll(big));
      auto closed = spill.Close();
      ASSERT_TRUE(closed) << closed.error().Text();
      EXPECT_FALSE(spill.IsOpen());
      path = std::move(*closed);
    }
    // The file outlives the SpillFile that handed it over.
    EXPECT_EQ(fs::path(path).parent_path(), dir_);
    EXPECT_THAT(fs::path(path).filename().string(), MatchesRegex("mkb-upload-[A-Za-z0-9]{6}"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ostringstream content;
    content << std::ifstream(path, std::ios::binary).rdbuf();
    // Comparing inside EXPECT_TRUE keeps a failure from printing both long strings.
    EXPECT_TRUE(content.str() == "head," + big);
    fs::remove(path);
  }
}

TEST_F(SpillFileTest, AnUnclosedFileBelongsToItsLastOwner) {
  SpillFile owner;
  ASSERT_TRUE(owner.Open(dir_.string()));
  {
    SpillFile first;
    ASSERT_TRUE(first.Open(dir_.string()));
    SpillFile second(std::move(first));
    // One file is owner's; the other went from first to second without a new one being made.
    EXPECT_EQ(entries(), 2u);
    owner = std::move(second);  // owner's own file goes
    EXPECT_EQ(entries(), 1u);
  }  // the moved-from ones remove nothing
  ASSERT_EQ(entries(), 1u);
  const fs::path left = fs::directory_iterator(dir_)->path();
  ASSERT_TRUE(owner.WriteAll("abc"));  // the descriptor moved with the path
  EXPECT_EQ(fs::file_size(left), 3u);
  owner.Remove();
  EXPECT_FALSE(owner.IsOpen());
  EXPECT_EQ(entries(), 0u);
  {
    SpillFile dropped;
    ASSERT_TRUE(dropped.Open(dir_.string()));
    EXPECT_EQ(entries(), 1u);
  }
  EXPECT_EQ(entries(), 0u);
}

}  // namespace
}  // namespace serverkit::http
