#include "service/history/history_fault.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "serverkit/testing/temp_work_dir.h"

namespace marrow::service {
namespace {

namespace fs = std::filesystem;

// A file of three pages of 'p', mapped as libgit2 maps a pack; the mapping's start.
struct Mapped {
  explicit Mapped(const std::string& path)
      : size(3 * static_cast<size_t>(::sysconf(_SC_PAGESIZE))) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << std::string(size, 'p');
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    EXPECT_NE(p, MAP_FAILED);
    at = static_cast<const volatile char*>(p);
  }
  ~Mapped() { ::munmap(const_cast<char*>(at), size); }
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;

  size_t size;
  const volatile char* at = nullptr;
};

// A pack cut short under its mapping reads as zeros past its end, and the fault is
// noted once; so does one in a history set aside since it was mapped.
TEST(HistoryFaultTest, AFaultOnAGuardedPackReadsZeros) {
  const serverkit::testing::TempWorkDir work;
  fs::create_directories("var/history/objects/pack");
  ASSERT_TRUE(GuardHistoryMappings("var/history"));
  EXPECT_FALSE(TakeHistoryFault());
  for (const bool set_aside : {false, true}) {
    SCOPED_TRACE(set_aside ? "set aside meanwhile" : "in place");
    const std::string pack = "var/history/objects/pack/pack-1.pack";
    const Mapped m(pack);
    EXPECT_EQ(m.at[0], 'p');
    std::string now = pack;
    if (set_aside) {
      fs::rename("var/history", "var/history.broken-20250101T000000Z");
      now = "var/history.broken-20250101T000000Z/objects/pack/pack-1.pack";
    }
    fs::resize_file(now, 10);
    EXPECT_EQ(m.at[m.size - 1], '\0');
    EXPECT_EQ(m.at[m.size / 2], '\0');
    EXPECT_TRUE(TakeHistoryFault());
    EXPECT_FALSE(TakeHistoryFault());
    EXPECT_EQ(m.at[5], 'p') << "the page the file still holds reads as before";
  }
}

// Any other fault ends the process, as it would without the guard.
TEST(HistoryFaultTest, OtherFaultsStillEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const serverkit::testing::TempWorkDir work;
  fs::create_directories("var/history/objects/pack");
  ASSERT_TRUE(GuardHistoryMappings("var/history"));
  EXPECT_DEATH(
      {
        const Mapped m("elsewhere/mapped.bin");
        fs::resize_file("elsewhere/mapped.bin", 0);
        (void)m.at[m.size - 1];
      },
      "");
  EXPECT_FALSE(TakeHistoryFault());
}

}  // namespace
}  // namespace marrow::service
