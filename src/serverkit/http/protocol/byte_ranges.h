#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace serverkit::http {

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;

  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// What a "Range" header asks of a representation of a given size.
struct RangeRequest {
  enum Kind {
    kWhole,          // send everything with 200: no usable byte ranges were asked for
    kPartial,        // ranges holds the satisfiable ranges, in the order asked
    kUnsatisfiable,  // byte ranges, none of them inside the representation: 416
    kMalformed,      // not a byte-range set: 416
  } kind = kWhole;
  std::vector<ByteRange> ranges;
};

// More ranges than this and the header is ignored.
inline constexpr size_t kMaxByteRanges = 100;

// Reads a "Range" value ("bytes=0-499", "bytes=500-", "bytes=-500", lists of these)
// against size. Ranges reaching past the end are cut at it; ranges starting past it
// (and a zero-length suffix) are left out. Another range unit is ignored (kWhole), as
// are more than kMaxByteRanges ranges and ranges whose lengths add up to more than
// size, so overlapping ranges cannot make a small file into a large answer.
RangeRequest ParseByteRanges(std::string_view value, uint64_t size);

}  // namespace serverkit::http
