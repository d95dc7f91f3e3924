/*
 * Runs ParseSize through a table of accepted and refused texts, with rows on both sides of the
 * 64-bit limit, and FormatSize through a few exact and inexact counts.
 */
#include "serverkit/flags/size.h"

#include <gtest/gtest.h>

namespace serverkit::flags {
namespace {

TEST(ParseSizeTest, Table) {
  const struct {
    std::string_view in;
    uint64_t want;  // 0: refused
  } cases[] = {
      {"1048576", 1048576},
      {"256MiB", 256u << 20},
      {"256mib", 256u << 20},
      {"256M", 256u << 20},
      {"256 MB", 256u << 20},
      {"1g", 1u << 30},
      {"64KiB", 64u << 10},
      {"2T", 2ull << 40},
      {"7b", 7},
      {"16777215T", 16777215ull << 40},
      {"", 0},
      {"MiB", 0},
      {"-1", 0},
      {"1.5G", 0},
      {"12 apples", 0},
      {"1Mi", 0},
      {"16777216T", 0},
      {"99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    auto got = ParseSize(c.in);
    // Zero marks a refusal, so the valid text "0" cannot be a row of this table.
    if (c.want == 0) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Text(),
                "invalid size \"" + std::string(c.in) + "\": want a number of bytes, e.g. 256MiB");
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(FormatSizeTest, LargestExactUnit) {
  EXPECT_EQ(FormatSize(256u << 20), "256 MiB");
  // This is 1.5 MiB, not a whole number, so the next smaller unit is used.
  EXPECT_EQ(FormatSize(1536u << 10), "1536 KiB");
  EXPECT_EQ(FormatSize(4ull << 30), "4 GiB");
  EXPECT_EQ(FormatSize(1000), "1000 bytes");
  EXPECT_EQ(FormatSize(0), "0 bytes");
}

}  // namespace
}  // namespace serverkit::flags
