/*
 * Runs CreateDir, CreateDirs and GetFileOrder on real folders and compares the ordering files they
 * leave, byte for byte, with the text expected. The fixture sets the depth limit and makes the
 * category Attacks before each test, so ranks under it start from an empty list. Order 1 is the
 * top: a new folder takes it and pushes the others down, while the entries keep their places in
 * the file. Refused and failed calls are checked for their text, their code and what they left on
 * disk.
 */
#include "service/documents/dir.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "model/base/codes.h"
#include "serverkit/testing/temp_work_dir.h"
#include "service/library/ranks.h"
#include "utils/files.h"
#include "utils/flags/settings.h"

namespace marrow::service {
namespace {

namespace fs = std::filesystem;

// A failed read comes back as its error text in angle brackets, so a missing ordering file shows
// up as a readable mismatch and the error is never dereferenced as text.
std::string ordered(const std::string& dir) {
  auto text = utils::ReadFile(dir + "/.ordered");
  return text ? *text : "<" + text.error().Text() + ">";
}

class DirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the first CreateDir, which already measures its path against this limit.
    utils::flags::DirDepth = 10;
    ASSERT_TRUE(CreateDir("Attacks"));
  }
  // gtest builds a new fixture for each test, so this member is new each time and is in place
  // before SetUp creates Attacks.
  serverkit::testing::TempWorkDir work_;
};

TEST_F(DirTest, CategoryGetsAnEmptyOrderingFileAndIsListedNowhere) {
  EXPECT_EQ(ordered("static/Attacks"), R"({"orders":null})");
  EXPECT_FALSE(fs::exists("static/.ordered"));
  // The whole listing is compared, so a stray file left beside the category would fail the test
  // too.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator("static"), fs::directory_iterator()),
            std::vector<fs::path>{"static/Attacks"});
}

TEST_F(DirTest, NestedDirectoryGoesToTheTopOfItsParent) {
  ASSERT_TRUE(CreateDir("Attacks/one"));
  ASSERT_TRUE(CreateDir("Attacks/two"));
  EXPECT_EQ(ordered("static/Attacks"),
            R"({"orders":[{"file_name":"one","order":2},{"file_name":"two","order":1}]})");
  // The new folder's own list starts as null, not as an empty array.
  EXPECT_EQ(ordered("static/Attacks/two"), R"({"orders":null})");
  // The parent and name come from the cleaned path.
  ASSERT_TRUE(CreateDir("Attacks//two/../three/"));
  // The path cleans to Attacks/three, so three enters at 1 and two, which held 1, moves down to 2.
  EXPECT_EQ(*GetFileOrder("static/Attacks/three"), 1);
  EXPECT_EQ(*GetFileOrder("static/Attacks/two"), 2);
}

// The missing folders on the way are made as the folder is, each ranked in its parent.
TEST_F(DirTest, MissingParentsAreMadeWithTheirOrderingFilesAndRanks) {
  ASSERT_TRUE(CreateDir("Attacks/a/b/c"));
  EXPECT_EQ(ordered("static/Attacks"), R"({"orders":[{"file_name":"a","order":1}]})");
  EXPECT_EQ(ordered("static/Attacks/a"), R"({"orders":[{"file_name":"b","order":1}]})");
  EXPECT_EQ(ordered("static/Attacks/a/b"), R"({"orders":[{"file_name":"c","order":1}]})");
  EXPECT_EQ(ordered("static/Attacks/a/b/c"), R"({"orders":null})");
}

TEST_F(DirTest, RecreatingKeepsTheRanksInsideAndLiftsTheDirectory) {
  ASSERT_TRUE(CreateDir("Attacks/sub"));
  ASSERT_TRUE(CreateDir("Attacks/other"));
  const std::string inner = R"({"orders":[{"file_name":"a.md","order":1}]})";
  // A list with an entry in it replaces the null one, so a CreateDir that wrote the file afresh
  // would be noticed.
  ASSERT_TRUE(utils::WriteFile("static/Attacks/sub/.ordered", inner, 0644));
  ASSERT_TRUE(CreateDir("Attacks/sub"));
  EXPECT_EQ(ordered("static/Attacks/sub"), inner);
  // other was made last and held 1; creating sub again swaps the two ranks.
  EXPECT_EQ(*GetFileOrder("static/Attacks/sub"), 1);
  EXPECT_EQ(*GetFileOrder("static/Attacks/other"), 2);
  // A category has no parent list to be lifted in, so this call must leave the file in Attacks as
  // it was.
  ASSERT_TRUE(CreateDir("Attacks"));
  EXPECT_EQ(ordered("static/Attacks"),
            R"({"orders":[{"file_name":"sub","order":1},{"file_name":"other","order":2}]})");
}

// An import's folders, made at once: the same files as CreateDir makes one by one,
// a folder there already keeps its entries, and a refused one stops the rest.
TEST_F(DirTest, CreateDirsMakesWhatOneByOneMakes) {
  // Parents stand before their children, as CreateDirs requires, and a has two children so that
  // ranks inside a new folder are compared as well: x ends at 2 and y at 1.
  const std::vector<std::string> dirs = {"Attacks/a", "Attacks/a/x", "Attacks/a/y", "Attacks/b",
                                         "Attacks/a/y/deep"};
  for (const std::string& d : dirs) ASSERT_TRUE(CreateDir(d));
  // Keyed by path because a directory iterator gives its entries in no fixed order.
  std::map<std::string, std::string> one_by_one;
  for (const auto& e : fs::recursive_directory_iterator("static")) {
    if (e.path().filename() == ".ordered") one_by_one[e.path()] = ordered(e.path().parent_path());
  }
  // Both runs have to start from the same state, so the category the fixture made is built again
  // too.
  fs::remove_all("static");
  ASSERT_TRUE(CreateDir("Attacks"));
  std::vector<std::string> made;
  ASSERT_TRUE(CreateDirs(dirs, [&](const std::string& d) { made.push_back(d); }));
  EXPECT_EQ(made, dirs);
  std::map<std::string, std::string> at_once;
  for (const auto& e : fs::recursive_directory_iterator("static")) {
    if (e.path().filename() == ".ordered") at_once[e.path()] = ordered(e.path().parent_path());
  }
  EXPECT_EQ(at_once, one_by_one);

  const std::string inner = R"({"orders":[{"file_name":"k.md","order":1}]})";
  ASSERT_TRUE(utils::WriteFile("static/Attacks/b/.ordered", inner, 0644));
  made.clear();
  // b is there already and c is new; both are done before "../outside" is refused, and d is never
  // reached. b goes to 1 first, then c takes 1 and leaves b at 2.
  const serverkit::Status st = CreateDirs({"Attacks/b", "Attacks/c", "../outside", "Attacks/d"},
                                          [&](const std::string& d) { made.push_back(d); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Code(), &model::base::BindDataFailed);
  EXPECT_EQ(made, (std::vector<std::string>{"Attacks/b", "Attacks/c"}));
  EXPECT_EQ(ordered("static/Attacks/b"), inner);
  EXPECT_EQ(*GetFileOrder("static/Attacks/c"), 1);
  EXPECT_EQ(*GetFileOrder("static/Attacks/b"), 2);
  EXPECT_FALSE(fs::exists("static/Attacks/d"));
}

TEST_F(DirTest, DepthLimitCountsSlashesAsWritten) {
  std::string dir = "Attacks";
  // The path grows by one folder a turn, from Attacks/1 to nine slashes, the most a limit of 10
  // lets through.
  for (int level = 1; level <= 9; ++level) {  // up to nine "/"
    dir.append("/").append(std::to_string(level));
    serverkit::Status st = CreateDir(dir);
    ASSERT_TRUE(st) << dir << ": " << st.error().Text();
  }
  EXPECT_EQ(*GetFileOrder("static/Attacks/1/2/3/4/5/6/7/8/9"), 1);

  // Both hold ten slashes and are reported as 11 levels. The second would clean to just Attacks/x,
  // which shows that the count is taken before cleaning.
  for (const char* deep : {"Attacks/1/2/3/4/5/6/7/8/9/10", "Attacks//////////x"}) {
    serverkit::Status st = CreateDir(deep);
    ASSERT_FALSE(st) << deep;
    EXPECT_EQ(st.error().Text(),
              "unable to create the 11-level deep directory, the maximum supported is 10 levels");
    EXPECT_EQ(st.error().Code(), &model::base::DirTooDeep);
  }
  EXPECT_FALSE(fs::exists("static/Attacks/1/2/3/4/5/6/7/8/9/10"));
  EXPECT_FALSE(fs::exists("static/Attacks/x"));
}

TEST_F(DirTest, PathsReachingOutsideTheRootAreRefusedBeforeAnyChange) {
  // This file lies where "../x" would be ranked, one level above the content root, so a call that
  // got past the check would find a list to change and the comparison below would show it.
  std::ofstream(".ordered") << R"({"orders":null})";
  const struct {
    const char* dir;
    const char* want;
  } cases[] = {
      {"../static", R"(path "../static" is outside the content root)"},
      {"../x", R"(path "../x" is outside the content root)"},
      {"Attacks/../../x", R"(path "Attacks/../../x" is outside the content root)"},
  };
  // "../static" leads back to the root itself, yet it is refused because its parent step lies
  // outside.
  for (const auto& c : cases) {
    serverkit::Status st = CreateDir(c.dir);
    ASSERT_FALSE(st) << c.dir;
    EXPECT_EQ(st.error().Text(), c.want);
    EXPECT_EQ(st.error().Code(), &model::base::BindDataFailed);
  }
  EXPECT_EQ(*utils::ReadFile(".ordered"), R"({"orders":null})");
  EXPECT_FALSE(fs::exists("x"));
  EXPECT_FALSE(fs::exists("static/.ordered"));
}

TEST_F(DirTest, FailuresAfterTheChecksCarryNoCodeLeaveNothingAndLeaveTheLockFree) {
  // A parent without an ordering file cannot rank the new folder: nothing is made.
  fs::create_directories("static/Defenses");
  // Defenses was made directly on disk, so it has no ordering file. The rank is what fails, and
  // the new folder must not stay behind without one.
  serverkit::Status st = CreateDir("Defenses/sub");
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().Text(),
      "failed to read ordered file: open static/Defenses/.ordered: no such file or directory");
  EXPECT_EQ(st.error().Code(), nullptr);
  EXPECT_FALSE(fs::exists("static/Defenses/sub"));

  std::ofstream("static/Attacks/doc.md") << "# doc";
  // doc.md is a regular file standing where a parent folder is needed, so the failure comes from
  // the file system and carries no code.
  st = CreateDir("Attacks/doc.md/sub");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "mkdir static/Attacks/doc.md: not a directory");
  EXPECT_EQ(st.error().Code(), nullptr);

  // Each failure above released the lock, or this would hang.
  EXPECT_TRUE(CreateDir("Attacks/next"));
}

TEST_F(DirTest, GetFileOrder) {
  ASSERT_TRUE(CreateDir("Attacks/sub"));
  EXPECT_EQ(*GetFileOrder("static/Attacks/sub"), 1);
  // A name missing from the list is no error: it gives 0, which no listed entry has here, since
  // ranks start at 1.
  EXPECT_EQ(*GetFileOrder("static/Attacks/x.md"), 0);
  // Without an ordering file in the folder there is nothing to look the name up in, so this is an
  // error and not 0.
  auto missing = GetFileOrder("static/Attacks/sub/none/x.md");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "failed to read ordered file: open static/Attacks/sub/none/.ordered: no such file or "
            "directory");
}

}  // namespace
}  // namespace marrow::service
