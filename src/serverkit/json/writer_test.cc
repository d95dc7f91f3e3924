/*
 * Pins the exact bytes that the escaper and the writer emit, and the offsets that the UTF-8
 * scanner reports. The two string tests run tables of independent inputs, while the writer test
 * builds one nested document and compares it whole.
 */
#include "serverkit/json/writer.h"

#include <gtest/gtest.h>

namespace serverkit::json {
namespace {

TEST(JsonString, Escaping) {
  struct Case {
    // Owned strings rather than literals, so that the control character case can give its length
    // and keep its leading NUL.
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xe2\x80\xa8 \xe2\x80\xa9", R"("\u2028 \u2029")"},
      {"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \x7f",
       "\"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \x7f\""},
      // Each byte that is not part of well-formed UTF-8 becomes one U+FFFD.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JsonString, InvalidUtf8At) {
  constexpr size_t kNone = std::string_view::npos;
  const struct {
    std::string in;
    // Offsets count bytes, not characters. In the case wanting 19, eight digits, a three-byte
    // character and eight letters come before the stray C3, so the second word is read from offset
    // 11.
    size_t want;
  } cases[] = {
      {"", kNone},
      {"plain \u00e9\u4e2d\U0001F600", kNone},
      {"ab\xff", 2},
      {"\xc3", 0},                    // cut short
      {"a\xc0\xaf", 1},               // overlong
      {"ok\xed\xa0\x80", 2},          // a surrogate
      {"\u00e9\xf4\x90\x80\x80", 2},  // past U+10FFFF
      // Past runs of ASCII that are read eight bytes at a time, and within them.
      {"0123456789abcdef\u00e9", kNone},
      {"0123456789abcdef\x80", 16},
      {"01234567\xe4\xb8\xad"
       "89abcdef\xc3",
       19},
      {"0123456\xff"
       "89abcdef",
       7},
  };
  for (const auto& c : cases) EXPECT_EQ(InvalidUtf8At(c.in), c.want) << c.in;
}

TEST(JsonWriter, CompactMembersInOrder) {
  std::string out;
  Writer w(out);
  w.BeginObject()
      .Key("b")
      .Int(-3)
      .Key("a")
      .BeginArray()
      .Uint(18446744073709551615u)
      .Null()
      .Bool(true);
  // Continues inside the array left open above, as the nesting state lives in w and not in the
  // call chain. The empty containers check that closing a child leaves the parent's comma state
  // intact: "[]" still gets its comma after "{}".
  w.BeginObject().EndObject().BeginArray().EndArray().EndArray().Key("raw").Raw("[1]").EndObject();
  EXPECT_EQ(out, R"({"b":-3,"a":[18446744073709551615,null,true,{},[]],"raw":[1]})");
}

}  // namespace
}  // namespace serverkit::json
