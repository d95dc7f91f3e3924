#include "service/library/info.h"

#include "service/library/walk.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serverkit/testing/temp_work_dir.h"

namespace marrow::service {
namespace {

namespace fs = std::filesystem;

// The library every walk starts from: made again whenever the walk has just listed the
// content root, so that each walk, and each walk again, meets the same change.
void makeAttacks() {
  std::error_code ec;
  fs::remove_all("static/Attacks", ec);
  fs::create_directories("static/Attacks/sub/deep");
  fs::create_directories("static/Defenses");
  for (const char* doc : {"static/Attacks/a.md", "static/Attacks/b.md", "static/Attacks/sub/x.md",
                          "static/Attacks/sub/deep/y.md", "static/Defenses/d.md"}) {
    std::ofstream(doc) << "# x";
  }
}

// The overview as JSON without the times, which the changes themselves move.
std::string timeless(const serverkit::Result<model::InfoResponse>& info) {
  if (!info) return "<" + info.error().Text() + ">";
  static const std::regex times(R"re("created_at":\d+,"modified_at":\d+)re");
  return std::regex_replace(info->ToJson(), times, "");
}

class InfoTest : public ::testing::Test {
 protected:
  void SetUp() override { makeAttacks(); }
  void TearDown() override { SetWalkHookForTest({}); }

  // Walks with change made once per walk where it reaches step at path; gives how
  // often the change was made.
  int walkChanging(WalkStep step, const std::string& at, const std::function<void()>& change,
                   serverkit::Result<model::InfoResponse>& got) {
    int changes = 0;
    SetWalkHookForTest([&](WalkStep s, const std::string& path) {
      if (s == WalkStep::kListed && path == "static") makeAttacks();
      if (s == step && path == at) {
        change();
        ++changes;
      }
    });
    got = Info();
    SetWalkHookForTest({});
    return changes;
  }

  serverkit::testing::TempWorkDir work_;
};

// An entry that goes away while the walk looks at it is not there, and one that turns
// into another kind of entry is taken as what it is now: the answer is the walk of the
// library as the change left it.
TEST_F(InfoTest, EntriesChangedUnderTheWalkAreTakenAsTheyAreNow) {
  auto remove = [](const char* path) { return [path] { fs::remove_all(path); }; };
  const struct {
    const char* what;
    WalkStep step;
    std::string at;
    std::function<void()> change;
  } cases[] = {
      {"document gone after the listing", WalkStep::kListed, "static/Attacks",
       remove("static/Attacks/a.md")},
      {"folder gone after the listing", WalkStep::kListed, "static/Attacks",
       remove("static/Attacks/sub")},
      {"folder gone before it is opened", WalkStep::kQueried, "static/Attacks/sub",
       remove("static/Attacks/sub")},
      {"folder gone before it is read", WalkStep::kOpened, "static/Attacks/sub",
       remove("static/Attacks/sub")},
      {"nested folder gone before it is read", WalkStep::kOpened, "static/Attacks/sub/deep",
       remove("static/Attacks/sub/deep")},
      {"folder turned into a document before it is opened", WalkStep::kQueried,
       "static/Attacks/sub",
       [] {
         fs::remove_all("static/Attacks/sub");
         std::ofstream("static/Attacks/sub") << "# now a document";
       }},
      {"folder turned into a link before it is opened", WalkStep::kQueried, "static/Attacks/sub",
       [] {
         fs::remove_all("static/Attacks/sub");
         fs::create_directory_symlink("../Defenses", "static/Attacks/sub");
       }},
  };
  for (const auto& c : cases) {
    makeAttacks();
    serverkit::Result<model::InfoResponse> got = Info();
    const std::string before = timeless(got);
    EXPECT_EQ(walkChanging(c.step, c.at, c.change, got), 1) << c.what;
    const std::string after = timeless(Info());
    EXPECT_NE(after, before) << c.what;
    EXPECT_EQ(timeless(got), after) << c.what;
  }
}

// A failure that is no change of the library still stops the walk with the system's
// text: here the process runs out of descriptors as the walk opens a folder.
TEST_F(InfoTest, OtherFailuresStillStopTheWalk) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  serverkit::Result<model::InfoResponse> got;
  EXPECT_EQ(walkChanging(
                WalkStep::kQueried, "static/Attacks/sub",
                [&old] {
                  // The lowest free descriptor becomes the limit: the next
                  // open fails.
                  const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                  ASSERT_GE(lowest, 0);
                  ::close(lowest);
                  rlimit low = old;
                  low.rlim_cur = static_cast<rlim_t>(lowest);
                  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
                },
                got),
            1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(timeless(got), "<open static/Attacks/sub: too many open files>");
}

}  // namespace
}  // namespace marrow::service
