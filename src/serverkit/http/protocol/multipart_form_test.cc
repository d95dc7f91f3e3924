/*
 * Checks name lookups on a form parsed from a small body, and ReadAll on FormFile values built by
 * hand, without a parser or an owning form.
 */
#include "serverkit/http/protocol/multipart_form.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "serverkit/http/protocol/multipart_parser.h"
#include "serverkit/testing/temp_work_dir.h"

namespace serverkit::http {
namespace {

namespace fs = std::filesystem;

// disposition_tail follows the quoted name directly, so it brings its own "; ". The final CRLF
// counts as the start of the next delimiter, and the caller adds the closing "--XyZ--".
std::string part(std::string_view name, std::string_view disposition_tail,
                 std::string_view content) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"" +
         std::string(disposition_tail) + "\r\n\r\n" + std::string(content) + "\r\n";
}

TEST(MultipartFormTest, Lookups) {
  const std::string body = part("a", "", "1") + part("f", "; filename=\"x\"", "X") +
                           part("a", "", "2") + part("f", "; filename=\"y\"", "Y") + "--XyZ--";
  MultipartStreamParser parser("XyZ");
  ASSERT_TRUE(parser.Write(body));
  const auto form = parser.Finish();
  ASSERT_TRUE(form) << form.error().Text();
  ASSERT_NE(form->Value("a"), nullptr);
  EXPECT_EQ(*form->Value("a"), "1");
  // Text values and file parts sit in separate lists, so a file field has no text value and,
  // below, a text field has no file.
  EXPECT_EQ(form->Value("f"), nullptr);
  ASSERT_NE(form->File("f"), nullptr);
  EXPECT_EQ(form->File("f")->filename, "x");
  EXPECT_EQ(form->File("a"), nullptr);
}

TEST(FormFileTest, ReadAllFromMemoryOrFromTheTemporaryFile) {
  const FormFile in_memory{.size = 3, .data = "abc"};
  EXPECT_EQ(in_memory.ReadAll().value_or(""), "abc");

  testing::TempWorkDir work;
  const std::string path = (work.Path() / "part").string();
  std::ofstream(path, std::ios::binary) << std::string(200, 'x');
  // No MultipartForm lists this path, so the test has to remove the file itself.
  const FormFile spilled{.size = 200, .temp_path = path};
  EXPECT_EQ(spilled.ReadAll().value_or(""), std::string(200, 'x'));
  // The file shrank or vanished after the parse.
  ASSERT_EQ(::truncate(path.c_str(), 10), 0);
  // The file yields 10 bytes and then end of file with 190 still due, which ReadAll reports
  // instead of returning a short string.
  EXPECT_EQ(spilled.ReadAll().error().Text(), "read " + path + ": file is shorter than the part");
  fs::remove(path);
  EXPECT_EQ(spilled.ReadAll().error().Text(), "open " + path + ": no such file or directory");
}

}  // namespace
}  // namespace serverkit::http
