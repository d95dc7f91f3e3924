// The one confiner, OpenBeneath, on arbitrary paths through a tree full of symbolic
// links, in both of its resolution modes. Whatever the path, a descriptor it gives must
// name the root or something below it, by the kernel's own account of where the
// descriptor points. The input is one flag byte (bit 0: resolve in user space; bit 1:
// O_PATH; bit 2: O_DIRECTORY) and the path.
//
// Each input gets a fresh tree in a temporary directory, removed afterwards: libFuzzer
// ends timed runs without running exit handlers.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "serverkit/file/beneath.h"

namespace {

namespace fs = std::filesystem;

void check(bool ok) {
  if (!ok) std::abort();
}

std::string realPathOf(int fd) {
  char buf[4096];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// library/ with documents, nested directories and links of every kind; outside/ beside it.
void makeTree(const std::string& base) {
  fs::create_directories(base + "/library/a/b");
  fs::create_directories(base + "/outside/x");
  std::ofstream(base + "/library/a/doc.md") << "doc";
  std::ofstream(base + "/outside/secret") << "secret";
  fs::create_symlink("../outside/secret", base + "/library/rel_out");
  fs::create_symlink(base + "/outside/secret", base + "/library/abs_out");
  fs::create_symlink(base + "/library/a/doc.md", base + "/library/abs_in");
  fs::create_symlink("a/doc.md", base + "/library/rel_in");
  fs::create_directory_symlink("..", base + "/library/a/up");
  fs::create_directory_symlink("../..", base + "/library/a/b/up2");
  fs::create_directory_symlink("../../outside", base + "/library/a/out");
  fs::create_directory_symlink(base + "/library", base + "/library/a/b/abs_root");
  fs::create_directory_symlink("/", base + "/library/slash");
  fs::create_symlink("loop", base + "/library/loop");
  fs::create_symlink("a/b/up2/x", base + "/library/via_up");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 512) return 0;
  const uint8_t mode = data[0];
  const std::string_view path(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string base = (fs::temp_directory_path() / "beneath-fuzz-XXXXXX").string();
  if (::mkdtemp(base.data()) == nullptr) return 0;
  makeTree(base);
  const int root = ::open((base + "/library").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  check(root >= 0);
  const std::string root_real = realPathOf(root);

  serverkit::file::testing::ForceWalkResolution((mode & 1) != 0);
  int flags = (mode & 2) != 0 ? O_PATH : O_RDONLY;
  if ((mode & 4) != 0) flags |= O_DIRECTORY;
  const int fd = serverkit::file::OpenBeneath(root, path, flags, 0, base + "/library");
  if (fd >= 0) {
    const std::string got = realPathOf(fd);
    check(got == root_real || got.starts_with(root_real + "/"));
    ::close(fd);
  }
  serverkit::file::testing::ForceWalkResolution(false);
  ::close(root);
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
