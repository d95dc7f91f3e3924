/*
 * Compares the ASCII helpers with expectations worked out apart from them: character classes over
 * all 256 byte values, folding through a table, trimming and hex output on fixed strings.
 */
#include "serverkit/utils/strings.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace serverkit::utils {
namespace {

// Every byte, so that a rule that strays past ASCII (a locale's table, a signed char
// compared as a number) shows up.
TEST(Strings, ClassesAndCaseAreAsciiOnly) {
  // The counter is an int because an 8-bit char could never reach 256 and end the loop.
  for (int i = 0; i < 256; ++i) {
    const auto c = static_cast<char>(i);
    const bool upper = i >= 'A' && i <= 'Z', lower = i >= 'a' && i <= 'z';
    const bool digit = i >= '0' && i <= '9';
    EXPECT_EQ(IsAsciiUpper(c), upper) << i;
    EXPECT_EQ(IsAsciiAlpha(c), upper || lower) << i;
    EXPECT_EQ(IsAsciiDigit(c), digit) << i;
    EXPECT_EQ(IsAsciiAlnum(c), upper || lower || digit) << i;
    // Upper and lower case lie 32 apart, so 65 becomes 97.
    EXPECT_EQ(AsciiLower(c), upper ? static_cast<char>(i + 32) : c) << i;
    EXPECT_EQ(IsBlank(c), i == ' ' || i == '\t') << i;
    const int hex = digit                  ? i - '0'
                    : i >= 'a' && i <= 'f' ? i - 'a' + 10
                    : i >= 'A' && i <= 'F' ? i - 'A' + 10
                                           : -1;
    EXPECT_EQ(HexDigitValue(c), hex) << i;
  }
}

TEST(Strings, FoldedComparisons) {
  // In the last two rows the differing bytes are also 32 apart, as 0x89 and 0xA9 or 64 and 96 are,
  // so folding by that bit without a range check would wrongly match them.
  struct Case {
    std::string_view a, b;
    bool equal, a_starts_with_b;
  } cases[] = {
      {"Content-Type", "content-type", true, true},
      {"BYTES", "bytes", true, true},
      {"multipart/form-data; x", "Multipart/Form-Data", false, true},
      {"bytes", "bytes=", false, false},
      {"", "", true, true},
      {"abc", "", false, true},
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", false, false},  // not ASCII: not folded
      {"@[`{", "`{@[", false, false},  // the bytes next to the letters stay apart
  };
  // Equality must hold in both directions; the prefix test is not symmetric and runs one way.
  for (const auto& c : cases) {
    EXPECT_EQ(EqualsFoldAscii(c.a, c.b), c.equal) << c.a << " | " << c.b;
    EXPECT_EQ(EqualsFoldAscii(c.b, c.a), c.equal) << c.a << " | " << c.b;
    EXPECT_EQ(StartsWithFoldAscii(c.a, c.b), c.a_starts_with_b) << c.a << " | " << c.b;
  }
  EXPECT_EQ(AsciiLowered("Attacks/\xC3\x89T\xC3\xA9.MD"), "attacks/\xC3\x89t\xC3\xA9.md");
}

TEST(Strings, TrimBlanksTakesSpacesAndTabsOnly) {
  EXPECT_EQ(TrimBlanks(" \t a b \t "), "a b");
  // With nothing but blanks the first loop empties the view, and the second must then stop at
  // once.
  EXPECT_EQ(TrimBlanks(" \t "), "");
  EXPECT_EQ(TrimBlanks("\r\na\n\v\f"), "\r\na\n\v\f");
}

TEST(Strings, HexBytes) {
  std::string out;
  // These bytes have a zero in the high half, the low half or both, which must still print as a
  // digit.
  for (int b : {0x00, 0x0f, 0xa0, 0xff}) AppendHexByte(out, static_cast<unsigned char>(b));
  out.push_back('|');
  for (int b : {0x00, 0x0f, 0xa0, 0xff}) AppendHexByteUpper(out, static_cast<unsigned char>(b));
  EXPECT_EQ(out, "000fa0ff|000FA0FF");
}

}  // namespace
}  // namespace serverkit::utils
