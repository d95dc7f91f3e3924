/*
 * Checks ParseByteRanges with a table of header values and sizes, then checks the limit on the
 * number of ranges. The table covers the four outcomes, with cases at the edges between them: the
 * last byte, an empty file, numbers past 64 bits and lengths that add up to exactly the size. The
 * parser keeps no state between calls, so cases can be added in any order.
 */
#include "serverkit/http/protocol/byte_ranges.h"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace serverkit::http {
namespace {

TEST(ByteRanges, ParsesAgainstTheSize) {
  using K = RangeRequest;
  // The ranges are start and length, not first and last byte: "0-499" is expected as {0, 500}.
  // They are compared in the order asked, and the kinds other than kPartial expect an empty list.
  struct Case {
    std::string value;
    uint64_t size;
    RangeRequest::Kind kind;
    std::vector<ByteRange> ranges;
  } cases[] = {
      {"bytes=0-499", 1000, K::kPartial, {{0, 500}}},
      {"bytes=500-", 1000, K::kPartial, {{500, 500}}},
      {"bytes=-300", 1000, K::kPartial, {{700, 300}}},
      {"bytes=-5000", 1000, K::kPartial, {{0, 1000}}},  // suffix longer than the file
      {"bytes=900-5000", 1000, K::kPartial, {{900, 100}}},
      {"bytes=999-999", 1000, K::kPartial, {{999, 1}}},
      {"Bytes = 0-0", 1000, K::kMalformed, {}},  // "Bytes " is not the unit token
      {"BYTES=0-0", 1000, K::kPartial, {{0, 1}}},
      {"bytes=0-1, 5-6,,  9-", 10, K::kPartial, {{0, 2}, {5, 2}, {9, 1}}},
      {"bytes=0-1,2000-3000", 1000, K::kPartial, {{0, 2}}},  // the unsatisfiable one drops
      {"bytes=0-99999999999999999999999", 10, K::kPartial, {{0, 10}}},
      {"bytes=1000-", 1000, K::kUnsatisfiable, {}},
      {"bytes=1000-2000,3000-", 1000, K::kUnsatisfiable, {}},
      {"bytes=-0", 1000, K::kUnsatisfiable, {}},
      {"bytes=0-", 0, K::kUnsatisfiable, {}},
      {"bytes=-10", 0, K::kUnsatisfiable, {}},
      {"bytes=99999999999999999999999-", 10, K::kUnsatisfiable, {}},
      {"bytes=5-4", 1000, K::kMalformed, {}},
      {"bytes=a-b", 1000, K::kMalformed, {}},
      {"bytes=1", 1000, K::kMalformed, {}},
      {"bytes=-", 1000, K::kMalformed, {}},
      {"bytes=--5", 1000, K::kMalformed, {}},
      {"bytes=0-1;2-3", 1000, K::kMalformed, {}},
      {"bytes=", 1000, K::kMalformed, {}},
      {"bytes= , ", 1000, K::kMalformed, {}},
      {"0-499", 1000, K::kMalformed, {}},
      {"garbage", 1000, K::kMalformed, {}},
      {"items=0-4", 1000, K::kWhole, {}},  // another unit is ignored
      // Ranges adding up to more than the file would multiply a small file.
      {"bytes=0-,0-", 1000, K::kWhole, {}},
      {"bytes=0-599,400-999", 1000, K::kWhole, {}},
      {"bytes=0-499,500-999", 1000, K::kPartial, {{0, 500}, {500, 500}}},
  };
  for (const auto& c : cases) {
    const auto got = ParseByteRanges(c.value, c.size);
    // The header value is printed on failure, since the line number is the same for every case.
    EXPECT_EQ(got.kind, c.kind) << c.value;
    EXPECT_TRUE(got.ranges == c.ranges) << c.value;
  }
}

TEST(ByteRanges, TooManyRangesAreIgnored) {
  // Builds n one-byte ranges that do not overlap: list(3) gives "bytes=0-0,1-1,2-2".
  auto list = [](size_t n) {
    std::string v = "bytes=0-0";
    for (size_t i = 1; i < n; ++i) v.append(fmt::format(",{0}-{0}", i));
    return v;
  };
  // The lengths add up to 100 of 1000 bytes, far from the limit on their sum, so one range more
  // can give kWhole only through the count.
  EXPECT_EQ(ParseByteRanges(list(kMaxByteRanges), 1000).ranges.size(), kMaxByteRanges);
  EXPECT_EQ(ParseByteRanges(list(kMaxByteRanges + 1), 1000).kind, RangeRequest::kWhole);
}

}  // namespace
}  // namespace serverkit::http
