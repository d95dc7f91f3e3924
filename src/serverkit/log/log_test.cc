#include "serverkit/log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "serverkit/testing/temp_work_dir.h"

namespace serverkit::log {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Request-log entries still buffered when the process ends are written first, on the
// orderly exit and on the fatal one.
TEST(RequestLogTest, EveryExitWritesWhatIsBuffered) {
  // The child is forked from this single-threaded process (the default style), so it
  // knows the path; the sink and its thread exist only in the child.
  serverkit::testing::TempWorkDir dir;
  constexpr int kEntries = 2000;
  for (const bool fatal : {false, true}) {
    SCOPED_TRACE(fatal ? "StdFatal" : "exit");
    const std::string path = (dir.Path() / (fatal ? "fatal.txt" : "exit.txt")).string();
    EXPECT_EXIT(
        {
          const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
          ::dup2(fd, STDOUT_FILENO);
          for (int i = 0; i < kEntries; ++i) WriteRequestLog("entry " + std::to_string(i) + "\n");
          if (fatal) StdFatal("stopping");
          std::exit(0);
        },
        ::testing::ExitedWithCode(fatal ? 1 : 0), fatal ? "stopping" : "");
    std::string want;
    for (int i = 0; i < kEntries; ++i) want += "entry " + std::to_string(i) + "\n";
    const std::string got = readFile(path);
    EXPECT_TRUE(got == want) << got.size() << " of " << want.size() << " bytes written";
  }
}

}  // namespace
}  // namespace serverkit::log
