/*
 * Checks that a body mixing in-memory text and file ranges reads back as one run of bytes,
 * whatever the chunk size, and that a file cut short under it makes Read() fail.
 */
#include "serverkit/http/file_body.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "serverkit/testing/temp_work_dir.h"

namespace serverkit::http {
namespace {

class FileBodyTest : public ::testing::Test {
 protected:
  FileBody open(const std::string& content) {
    std::ofstream("f.bin", std::ios::binary) << content;
    return FileBody(file::UniqueFd(::open("f.bin", O_RDONLY | O_CLOEXEC)));
  }
  // The whole body through reads of at most step bytes.
  static std::string readAll(const FileBody& body, size_t step) {
    // The bytes gathered so far double as the next read position. A failed read is recorded and
    // also ends the loop, so it cannot spin.
    std::string out;
    std::string buf(step, '\0');
    while (true) {
      auto n = body.Read(out.size(), buf);
      EXPECT_TRUE(n.has_value());
      if (!n || *n == 0) return out;
      out.append(buf, 0, *n);
    }
  }
  testing::TempWorkDir dir_;
};

TEST_F(FileBodyTest, ReadsAcrossSegmentsInAnyStep) {
  FileBody body = open("0123456789");
  body.AddText("<");
  body.AddRange(2, 3);
  body.AddText("");  // empty pieces add nothing
  body.AddRange(0, 0);
  body.AddText("|");
  body.AddRange(8, 2);
  body.AddText(">");
  EXPECT_EQ(body.Size(), 8u);
  EXPECT_EQ(body.Segments().size(), 5u);
  // Position 0 is "<", 1 to 3 are "234", 4 is "|", 5 and 6 are "89" and 7 is ">".
  for (size_t step : {1, 2, 3, 7, 64}) EXPECT_EQ(readAll(body, step), "<234|89>") << step;

  std::string buf(4, '\0');
  auto n = body.Read(3, buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(buf.substr(0, *n), "4|89");
  EXPECT_EQ(*body.Read(8, buf), 0u);
  EXPECT_EQ(*body.Read(100, buf), 0u);
}

TEST_F(FileBodyTest, FileShorterThanItsRangeIsAnError) {
  FileBody body = open("0123456789");
  body.AddRange(0, 10);
  // The open descriptor still refers to the same file, so the range of 10 bytes now runs past its
  // end at 4.
  ASSERT_EQ(::truncate("f.bin", 4), 0);
  std::string buf(10, '\0');
  EXPECT_FALSE(body.Read(0, buf).has_value());
}

}  // namespace
}  // namespace serverkit::http
