#include "serverkit/file/tree_watcher.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "serverkit/testing/temp_work_dir.h"

namespace serverkit::file {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text = "x") { std::ofstream(p) << text; }

// What one Drain reported: "dir|name" for each change, and whether everything changed.
struct Drained {
  bool everything = false;
  std::set<std::string> changes;
  bool Has(const std::string& dir, const std::string& name) const {
    return changes.contains(dir + "|" + name);
  }
};

Drained drain(TreeWatcher& w) {
  Drained d;
  auto r = w.Drain([&d](const TreeWatcher::Change& c) {
    d.changes.insert(std::string(c.dir) + "|" + std::string(c.name));
  });
  EXPECT_TRUE(r) << (r ? "" : r.error().Text());
  d.everything = r.value_or(true);
  return d;
}

TEST(TreeWatcher, ReportsChangesAtAnyDepthAndFollowsNewDirectories) {
  testing::TempWorkDir dir;
  fs::create_directories("lib/a/b");
  fs::create_directories("lib/.hidden");
  TreeWatcher w("lib");
  EXPECT_TRUE(drain(w).everything);  // the first look promises nothing
  EXPECT_EQ(w.Watches(), 3u);        // lib, a, a/b; never the hidden one
  Drained quiet = drain(w);
  EXPECT_FALSE(quiet.everything);
  EXPECT_TRUE(quiet.changes.empty());

  write("lib/a/b/x.md");
  write("lib/.hidden/y.md");
  Drained d = drain(w);
  EXPECT_FALSE(d.everything);
  EXPECT_TRUE(d.Has("a/b", "x.md"));
  EXPECT_EQ(d.changes.size(), 1u);

  // A directory made, then filled after the Drain that saw it.
  fs::create_directory("lib/new");
  EXPECT_TRUE(drain(w).Has("", "new"));
  write("lib/new/z.md");
  EXPECT_TRUE(drain(w).Has("new", "z.md"));

  // A tree moved in from outside: every directory in it is watched.
  fs::create_directories("outside/t/u");
  fs::rename("outside/t", "lib/a/t");
  EXPECT_TRUE(drain(w).Has("a", "t"));
  write("lib/a/t/u/deep.md");
  EXPECT_TRUE(drain(w).Has("a/t/u", "deep.md"));

  // touch, in-place edits and removals.
  fs::last_write_time("lib/a/b/x.md", fs::file_time_type::clock::now() - std::chrono::hours(1));
  EXPECT_TRUE(drain(w).Has("a/b", "x.md"));
  { std::ofstream("lib/a/.ordered", std::ios::app) << "[]"; }
  EXPECT_TRUE(drain(w).Has("a", ".ordered"));
  fs::remove_all("lib/a");
  Drained removed = drain(w);
  EXPECT_FALSE(removed.everything);
  EXPECT_TRUE(removed.Has("", "a"));
  EXPECT_EQ(w.Watches(), 2u);  // lib, new

  // A tree moved out is no longer watched.
  fs::rename("lib/new", "outside/new");
  EXPECT_TRUE(drain(w).Has("", "new"));
  write("outside/new/w.md");
  EXPECT_TRUE(drain(w).changes.empty());
  EXPECT_EQ(w.Watches(), 1u);
}

TEST(TreeWatcher, ReplacedRootMeansEverythingChanged) {
  testing::TempWorkDir dir;
  fs::create_directories("one/sub");
  fs::create_directories("two");
  fs::create_directory_symlink("one", "lib");
  TreeWatcher w("lib");
  (void)drain(w);
  write("lib/sub/x.md");
  EXPECT_TRUE(drain(w).Has("sub", "x.md"));
  fs::remove("lib");
  fs::create_directory_symlink("two", "lib");
  EXPECT_TRUE(drain(w).everything);
  EXPECT_EQ(w.Watches(), 1u);
  write("one/sub/y.md");  // the old target is no longer watched
  EXPECT_FALSE(drain(w).everything);
  fs::remove("lib");
  EXPECT_TRUE(drain(w).everything);  // no root at all: nothing can be promised
  EXPECT_TRUE(drain(w).everything);
  fs::create_directory("lib");
  EXPECT_TRUE(drain(w).everything);
  EXPECT_FALSE(drain(w).everything);
}

TEST(TreeWatcher, ReachingTheWatchLimitIsAFailure) {
  testing::TempWorkDir dir;
  fs::create_directories("lib/a");
  TreeWatcher w("lib", {.max_watches = 1});
  auto r = w.Drain([](const TreeWatcher::Change&) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Errno(), ENOSPC);
  EXPECT_FALSE(w.Drain([](const TreeWatcher::Change&) {}));  // and stays one
}

}  // namespace
}  // namespace serverkit::file
