/*
 * Runs path resolution and the Tree operations against real directories and symbolic links in a
 * temporary working directory. The BeneathTest cases run twice, once with openat2 allowed and once
 * with the user-space walk forced, and must give the same results both ways. Each fixture puts a
 * directory "outside" next to the root, so that an escape would show as readable content, a new
 * file or a missing one. The TreeTest cases then check that creating, removing and opening by name
 * keep to the same boundary.
 */
#include "serverkit/file/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "serverkit/file/tree.h"
#include "serverkit/file/unique_fd.h"
#include "serverkit/testing/temp_work_dir.h"

namespace serverkit::file {
namespace {

namespace fs = std::filesystem;

void writeFile(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Reads from the current offset until read gives 0 or fails; the descriptor stays open and remains
// the caller's to close.
std::string readFd(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// A tree "library" with links of every kind, beside a directory "outside" that no path of
// the tree may reach; "alias" is a link to the root, as an operator may keep it.
class BeneathTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // True forces the walk; false lets OpenBeneath try openat2 first, which still falls back to
    // the walk for EXDEV.
    testing::ForceWalkResolution(GetParam());
    const std::string abs = work_.Path().string();
    fs::create_directories("library/a");
    fs::create_directories("library/b/deep");
    fs::create_directories("outside");
    writeFile("outside/secret.txt", "SECRET");
    writeFile("library/a/doc.md", "doc");
    writeFile("library/b/x.md", "x");
    // A relative target counts from the directory holding the link, not from the working
    // directory: from library/a, "../b/x.md" is library/b/x.md.
    fs::create_symlink("../b/x.md", "library/a/in_rel");
    fs::create_symlink(abs + "/library/b/x.md", "library/a/in_abs");
    // Same file as in_abs, but spelled through alias, so it counts as inside only for a caller who
    // reached the root under that name.
    fs::create_symlink(abs + "/alias/b/x.md", "library/a/in_abs_alias");
    fs::create_symlink("in_rel", "library/a/chain");
    fs::create_symlink("../../outside/secret.txt", "library/a/out_rel");
    fs::create_symlink(abs + "/outside/secret.txt", "library/a/out_abs");
    // This target has no components at all, so it is shorter than either name of the root and
    // cannot match as inside.
    fs::create_symlink("/", "library/a/slash");
    fs::create_directory_symlink("../b", "library/a/dir_in");
    fs::create_directory_symlink("..", "library/a/dir_root");
    fs::create_directory_symlink("../../outside", "library/a/dir_out");
    fs::create_directory_symlink(abs + "/library", "library/a/dir_abs_root");
    // Each link names the other, so resolution ends only at the link limit: the walk gives ELOOP
    // on the 41st.
    fs::create_symlink("loop2", "library/a/loop1");
    fs::create_symlink("loop1", "library/a/loop2");
    fs::create_symlink("../b/new.md", "library/a/dangling_in");
    // The directory outside does exist, so only the boundary keeps a create through this link from
    // succeeding.
    fs::create_symlink("../../outside/new.md", "library/a/dangling_out");
    fs::create_directory_symlink("library", "alias");
  }
  // The switch is process-wide and would otherwise carry over into tests that run later.
  void TearDown() override { testing::ForceWalkResolution(false); }

  // The content read through the link, or "errno N".
  static std::string Read(const char* dir, std::string_view path) {
    UniqueFd root(::open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) return "no root";
    // Passing dir as the root's name as well lets absolute link targets match by that spelling,
    // not just by the real path.
    UniqueFd fd(OpenBeneath(root.Get(), path, O_RDONLY, 0, dir));
    if (!fd) return "errno " + std::to_string(errno);
    struct stat st {};
    // A directory opens with O_RDONLY but cannot be read, so it is reported by type.
    if (::fstat(fd.Get(), &st) == 0 && S_ISDIR(st.st_mode)) return "dir";
    return readFd(fd.Get());
  }

  serverkit::testing::TempWorkDir work_;
};

const std::string kOut = "errno " + std::to_string(EXDEV);
const std::string kMissing = "errno " + std::to_string(ENOENT);

// Links are resolved before "..": a/dir_in/../a/doc.md goes to library/b, up to library, then down
// to a/doc.md, where cutting the text first would look for a/a/doc.md. Likewise a/dir_root is the
// root itself, so a ".." after it already leads out. The NUL case gives its length, 10, so that
// the byte after the NUL reaches OpenBeneath.
TEST_P(BeneathTest, LinksResolveInsideAndNeverLeadOut) {
  const struct {
    const char* dir;
    std::string_view path;
    std::string want;
  } cases[] = {
      {"library", "a/doc.md", "doc"},
      {"library", "", "dir"},
      {"library", ".", "dir"},
      {"library", "a/../b/x.md", "x"},
      {"library", "a/in_rel", "x"},
      {"library", "a/in_abs", "x"},
      {"library", "a/chain", "x"},
      {"library", "a/dir_in/x.md", "x"},
      {"library", "a/dir_in/deep/../x.md", "x"},
      {"library", "a/dir_root/a/doc.md", "doc"},
      {"library", "a/dir_abs_root/b/x.md", "x"},
      {"library", "a/dir_in/../a/doc.md", "doc"},
      {"library", "a/missing.md", kMissing},
      {"library", "a/dangling_in", kMissing},
      // Out, every way.
      {"library", "..", kOut},
      {"library", "../outside/secret.txt", kOut},
      {"library", "a/../../outside/secret.txt", kOut},
      {"library", "/etc/passwd", kOut},
      {"library", "a/out_rel", kOut},
      {"library", "a/out_abs", kOut},
      {"library", "a/slash", kOut},
      {"library", "a/dir_out/secret.txt", kOut},
      {"library", "a/dir_root/../outside/secret.txt", kOut},
      {"library", "a/dangling_out", kOut},
      {"library", std::string_view("a/doc.md\0x", 10), kMissing},
      {"library", "a/loop1", "errno " + std::to_string(ELOOP)},
      {"library", "a/doc.md/x", "errno " + std::to_string(ENOTDIR)},
      // Through a root that is itself a link: absolute targets may name either path.
      {"alias", "a/doc.md", "doc"},
      {"alias", "a/in_abs_alias", "x"},
      {"alias", "a/in_abs", "x"},
      {"library", "a/in_abs_alias", kOut},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Read(c.dir, c.path), c.want) << c.dir << " / " << c.path;
  }
}

TEST_P(BeneathTest, CreatingThroughADanglingLinkOnlyInside) {
  UniqueFd root(::open("library", O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root);
  const int flags = O_WRONLY | O_CREAT | O_TRUNC;
  // The link is followed to a name that does not exist yet, and O_CREAT makes the file there, at
  // library/b/new.md.
  UniqueFd in(OpenBeneath(root.Get(), "a/dangling_in", flags, 0644, "library"));
  ASSERT_TRUE(in) << errno;
  EXPECT_TRUE(fs::exists("library/b/new.md"));
  EXPECT_EQ(OpenBeneath(root.Get(), "a/dangling_out", flags, 0644, "library"), -1);
  EXPECT_EQ(errno, EXDEV);
  EXPECT_FALSE(fs::exists("outside/new.md"));
  // O_EXCL never follows a link, in or out.
  EXPECT_EQ(OpenBeneath(root.Get(), "a/in_rel", flags | O_EXCL, 0644, "library"), -1);
  EXPECT_EQ(errno, EEXIST);
}

// The parameter becomes the test name's suffix, so a failure tells which resolver ran.
INSTANTIATE_TEST_SUITE_P(Resolution, BeneathTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Kernel"; });

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories("lib/a");
    fs::create_directories("outside/d");
    writeFile("outside/d/keep.txt", "keep");
    fs::create_directory_symlink("../../outside", "lib/a/out");
    // From lib/a, "../a" is lib/a again, so a path through this link comes back to the same
    // directory.
    fs::create_directory_symlink("../a", "lib/a/self");
    fs::create_directories("lib/gone/sub");
    writeFile("lib/gone/sub/f", "f");
    fs::create_directory_symlink("../../outside/d", "lib/gone/link");
  }
  serverkit::testing::TempWorkDir work_;
  // Declared after work_, so the temporary directory is in place first; lib itself appears only
  // later, in SetUp.
  Tree tree_{"lib"};
};

TEST_F(TreeTest, MakesDirectoriesThroughLinksThatStayInside) {
  ASSERT_TRUE(tree_.MkdirAll("lib/a/self/new/deeper", 0755));
  EXPECT_TRUE(fs::is_directory("lib/a/new/deeper"));
  auto out = tree_.MkdirAll("lib/a/out/new", 0755);
  ASSERT_FALSE(out);
  EXPECT_TRUE(LeadsOut(out.error()));
  // The text names the component where the path left the root, not the whole path asked for.
  EXPECT_EQ(out.error().Text(), "mkdir lib/a/out: leads out of lib");
  EXPECT_FALSE(fs::exists("outside/new"));
  // A path that does not start with the root's name counts as leading out too.
  EXPECT_TRUE(LeadsOut(tree_.MkdirAll("elsewhere/x", 0755).error()));
  writeFile("lib/a/file", "");
  EXPECT_EQ(tree_.MkdirAll("lib/a/file/y", 0755).error().Text(),
            "mkdir lib/a/file: not a directory");
}

TEST_F(TreeTest, RemovalsNeverFollowLinks) {
  EXPECT_TRUE(LeadsOut(tree_.Remove("lib/a/out/d/keep.txt").error()));
  EXPECT_TRUE(LeadsOut(tree_.RemoveAll("lib/a/out/d").error()));
  // The tree being removed holds a link to outside/d; the link must go without its target being
  // emptied.
  ASSERT_TRUE(tree_.RemoveAll("lib/gone"));
  EXPECT_FALSE(fs::exists("lib/gone"));
  EXPECT_TRUE(fs::exists("outside/d/keep.txt"));
  // The link itself is inside, and goes; what it points to stays.
  ASSERT_TRUE(tree_.Remove("lib/a/out"));
  EXPECT_TRUE(fs::exists("outside/d/keep.txt"));
  EXPECT_EQ(tree_.Remove("lib/a/missing").error().Text(),
            "remove lib/a/missing: no such file or directory");
  // Unlike Remove, RemoveAll treats a missing entry as success.
  EXPECT_TRUE(tree_.RemoveAll("lib/a/missing"));
}

// The root is looked up again by every operation: a linked root pointed elsewhere
// while the server runs is followed at once.
TEST_F(TreeTest, ARootLinkPointedElsewhereIsFollowed) {
  fs::create_directories("one");
  fs::create_directories("two");
  writeFile("one/doc", "one");
  writeFile("two/doc", "two");
  fs::create_directory_symlink("one", "current");
  const Tree tree("current");
  const auto read = [&] {
    auto fd = tree.Open("current/doc", O_RDONLY);
    return fd ? readFd(fd->Get()) : fd.error().Text();
  };
  EXPECT_EQ(read(), "one");
  fs::remove("current");
  fs::create_directory_symlink("two", "current");
  EXPECT_EQ(read(), "two");
  fs::remove("current");
  // With the root gone, the error names the root rather than the document below it.
  EXPECT_EQ(read(), "open current: no such file or directory");
}

}  // namespace
}  // namespace serverkit::file
