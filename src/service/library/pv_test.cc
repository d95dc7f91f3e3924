/*
 * Checks the counter file's byte layout from both sides, setting raw bytes for LoadPV and reading
 * back what SavePV wrote. The counter path is relative, so each test creates its TempWorkDir
 * before touching a file.
 */
#include "service/library/pv.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "serverkit/testing/temp_work_dir.h"

namespace marrow::service {
namespace {

void writeBytes(const std::string& bytes) {
  std::filesystem::create_directories("static");
  // The temporary stream closes at the end of the statement, so the bytes are written out before a
  // load opens the file.
  std::ofstream(kPvPath, std::ios::binary) << bytes;
}

std::string readBytes() {
  std::ifstream in(kPvPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(VisitCounter, Load) {
  serverkit::testing::TempWorkDir dir;
  auto missing = LoadPV();
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, 0u);

  // The explicit length keeps the zero bytes; without it the string would end at the first one.
  writeBytes(std::string("\x01\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(*LoadPV(), 1u);
  writeBytes(std::string("\x02\x01\0\0\0\0\0\x80tail", 12));  // extra bytes ignored
  EXPECT_EQ(*LoadPV(), 0x8000000000000102u);

  writeBytes("abc");  // too short to mean anything: refused, never read as 0
  auto short_file = LoadPV();
  ASSERT_FALSE(short_file);
  EXPECT_NE(short_file.error().Text().find("static/.pv"), std::string::npos);

  std::filesystem::remove(kPvPath);
  std::filesystem::create_directory(kPvPath);
  auto dir_file = LoadPV();
  ASSERT_FALSE(dir_file);
  EXPECT_EQ(dir_file.error().Text(), "expected file, but found directory");
}

TEST(VisitCounter, SaveWritesExactlyEightBytes) {
  serverkit::testing::TempWorkDir dir;
  std::filesystem::create_directories("static");
  // Longer than a counter, so a save that only overwrote the start would leave four bytes behind
  // and fail below.
  writeBytes(std::string(12, '\x7f'));
  PV.store(0x0102030405060708u);
  SavePV();
  EXPECT_EQ(readBytes(), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
  EXPECT_EQ(*LoadPV(), 0x0102030405060708u);
}

}  // namespace
}  // namespace marrow::service
