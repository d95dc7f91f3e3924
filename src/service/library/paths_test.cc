/*
 * Pins down how a directory and file name from a request become a disk path below "static". The
 * first test covers plain composition, which cleans the joined path and refuses nothing; the
 * second covers the confining variants, which give either a path or an error whose exact text is
 * checked.
 */
#include "service/library/paths.h"

#include <gtest/gtest.h>

#include "model/base/codes.h"

namespace marrow::service {
namespace {

using namespace std::string_literals;

TEST(PathsTest, Composition) {
  EXPECT_EQ(dirPath(""), "static");
  EXPECT_EQ(dirPath("Attacks//sub/"), "static/Attacks/sub");
  // Composition alone does not confine: "static/../etc" folds to "etc", outside the root.
  EXPECT_EQ(dirPath("../etc"), "etc");
  EXPECT_EQ(markdownPath("Attacks/sub/", "x.md"), "static/Attacks/sub/x.md");
  EXPECT_EQ(htmlPath("Attacks", "intro.md"), "static/Attacks/intro.md.html");
  EXPECT_EQ(orderedPath(""), "static/.ordered");
  EXPECT_EQ(orderedPath("Attacks/./sub"), "static/Attacks/sub/.ordered");
}

// nullptr in `entry` means only the directory is checked.
TEST(PathsTest, Confinement) {
  const struct {
    // A std::string rather than a char pointer, so that a row can carry an embedded NUL.
    std::string dir;
    const char* entry;
    std::string want;  // the disk path, or the refusal text
    bool ok;
  } cases[] = {
      {"", nullptr, "static", true},
      {"Attacks/../Defenses", nullptr, "static/Defenses", true},
      {"/Attacks", nullptr, "static/Attacks", true},
      {"../static/Attacks", nullptr, "static/Attacks", true},
      {"Attacks\\..\\..\\x", nullptr, "static/Attacks\\..\\..\\x", true},
      {"..", nullptr, R"(path ".." is outside the content root)", false},
      {"../x", nullptr, R"(path "../x" is outside the content root)", false},
      {"Attacks/../../x", nullptr, R"(path "Attacks/../../x" is outside the content root)", false},
      {"../staticx", nullptr, R"(path "../staticx" is outside the content root)", false},
      {"..\0x"s, nullptr, R"(path "..\x00x" contains a NUL byte)", false},
      // Only quotes, backslashes and control bytes are escaped in a refusal; other
      // bytes, UTF-8 or not, stay as the request gave them.
      {"../a\"\\\n\t\x7f\xc3\xa9\xff", nullptr,
       "path \"../a\\\"\\\\\\x0a\\x09\\x7f\xc3\xa9\xff\" is outside the content root", false},
      {"Attacks", "x.md", "static/Attacks/x.md", true},
      {"", "a\\..\\..", "static/a\\..\\..", true},
      {"Attacks", "..", R"(path "Attacks/.." is outside the content root)", false},
      {"", ".", R"(path "." is outside the content root)", false},
      {"", "", R"(path "" is outside the content root)", false},
      {"Attacks", "../../x", R"(path "Attacks/../../x" is outside the content root)", false},
      {"..", "static/x", R"(path ".." is outside the content root)", false},
  };
  for (const auto& c : cases) {
    // An empty entry is not a null one: {"", ""} goes to ConfineEntry and is refused, while {"",
    // nullptr} goes to ConfineDir and gives "static".
    auto got = c.entry ? ConfineEntry(c.dir, c.entry) : ConfineDir(c.dir);
    // ASSERT ends the test on a mismatch, so the value or error read below is there.
    ASSERT_EQ(got.has_value(), c.ok) << c.dir;
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().Text(), c.want);
      EXPECT_EQ(got.error().Code(), &model::base::BindDataFailed);
    }
  }
  // Kept out of the table because its entry column is a char pointer, which would end at the NUL.
  auto nul_entry = ConfineEntry("Attacks", "a\0b"s);
  ASSERT_FALSE(nul_entry);
  EXPECT_EQ(nul_entry.error().Text(), R"(path "Attacks/a\x00b" contains a NUL byte)");
}

}  // namespace
}  // namespace marrow::service
