/*
 * Feeds whole multipart bodies to the field reader and checks which parts come back as text
 * fields, in what order, and which error a broken body gives. Most bodies are assembled from a
 * helper that writes one text part, with the odd parts spelled out by hand. The boundary is XyZ
 * except where the boundary's own syntax is under test.
 */
#include "serverkit/http/protocol/multipart_fields.h"

#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "serverkit/http/protocol/multipart_parser.h"

namespace serverkit::http {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

constexpr std::string_view kType = "multipart/form-data; boundary=XyZ";

// The line end after the value belongs to the next delimiter, so it is not part of the field. The
// caller must add the closing "--XyZ--" and pass a name that needs no escaping.
std::string textPart(std::string_view name, std::string_view value) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" +
         std::string(value) + "\r\n";
}

TEST(MultipartFieldsTest, TextFieldsInOrderSkippingFilesAndOtherParts) {
  // A line that begins with the boundary but goes on with other text is skipped in the preamble,
  // and "--XyZa" inside a value is kept as content. After the closing delimiter blanks are
  // accepted and the epilogue is ignored, even where it mentions the boundary.
  const std::string body =
      "preamble line\r\n--XyZ is not a delimiter\r\n" +  // the preamble is skipped
      textPart("FullPath", "Attacks/x") +
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"C:\\docs\\a.md\"\r\n"
      "Content-Type: text/markdown\r\n\r\n"
      "# title\r\n" +
      // Content that begins like a delimiter but continues is still content.
      textPart("FileName", "a\r\n--XyZa\r\nb") +
      "--XyZ\r\nContent-Disposition: attachment; name=\"NotForm\"\r\n\r\nx\r\n"
      "--XyZ\r\nContent-Disposition: form-data\r\n\r\nunnamed\r\n"
      "--XyZ\r\n\r\nno headers\r\n" +
      // An empty file input is an empty text value, as browsers send it.
      "--XyZ\r\nContent-Disposition: form-data; name=\"Empty\"; filename=\"\"\r\n\r\n\r\n" +
      textPart("FullPath", "second") + "--XyZ--  \r\nepilogue --XyZ\r\ngarbage";
  const auto fields = ParseMultipartFields(body, kType);
  ASSERT_TRUE(fields) << fields.error().Text();
  // The repeated "FullPath" appears twice, each at its own place. The file, the attachment, the
  // unnamed part and the part without headers leave no entry, while the empty file name yields an
  // empty text value.
  EXPECT_THAT(*fields,
              ElementsAre(Pair("FullPath", "Attacks/x"), Pair("FileName", "a\r\n--XyZa\r\nb"),
                          Pair("Empty", ""), Pair("FullPath", "second")));
}

TEST(MultipartFieldsTest, HeaderAndParameterSyntax) {
  struct Case {
    std::string_view content_type;
    std::string body;
    std::string_view name;
    std::string_view value;
  };
  // The boundary in the first row contains ";", which the strict check would refuse, so it passes
  // only because the fields are read with the lenient one. In the last row the line feed before
  // the delimiter is dropped but the one between the two lines stays.
  const Case cases[] = {
      {"multipart/form-data; charset=utf-8; boundary=\"a b;c\"",
       "--a b;c\r\ncontent-disposition: Form-Data; NAME=\"x\"\r\n\r\nv\r\n--a b;c--", "x", "v"},
      // Escapes inside quotes, an unquoted name, folded header lines, blanks after
      // the delimiter.
      {kType,
       "--XyZ \t\r\nContent-Disposition: form-data;\r\n name=\"q\\\"\\\\\"\r\n\r\nv\r\n--XyZ--",
       "q\"\\", "v"},
      {kType, "--XyZ\r\nContent-Disposition: form-data; name=plain\r\n\r\nv\r\n--XyZ--", "plain",
       "v"},
      // Bare LF line endings throughout.
      {kType, "--XyZ\nContent-Disposition: form-data; name=\"lf\"\n\nline1\nline2\n--XyZ--\n", "lf",
       "line1\nline2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto fields = ParseMultipartFields(c.body, c.content_type);
    ASSERT_TRUE(fields) << fields.error().Text();
    // Matches the whole list, so an extra field would fail the row as well as a wrong one.
    EXPECT_THAT(*fields, ElementsAre(Pair(std::string(c.name), std::string(c.value))));
  }
}

TEST(MultipartFieldsTest, FormWithoutParts) {
  // A closing delimiter alone is a complete form with no fields, whereas an empty body is an error
  // because no boundary was found.
  const auto fields = ParseMultipartFields("--XyZ--\r\n", kType);
  ASSERT_TRUE(fields) << fields.error().Text();
  EXPECT_THAT(*fields, IsEmpty());
}

TEST(MultipartFieldsTest, Errors) {
  std::string many;
  // The <= makes one part more than the limit. With the closing delimiter added the body is
  // otherwise well formed, so the number of parts is its only fault.
  for (size_t i = 0; i <= kMaxMultipartParts; ++i) many += textPart("k", "v");
  many += "--XyZ--";

  struct Case {
    std::string_view content_type;
    std::string body;
    std::string_view error;
  };
  // The rows without a usable boundary have an empty body, yet the boundary error is the one
  // reported, as it is looked up before the body is read. "--XyZ" at the very end is not enough to
  // close a form: the two dashes after it are missing. In the oversized header the value alone is
  // as long as the limit, so "X: " takes it over.
  const Case cases[] = {
      {"multipart/form-data", "", "no multipart boundary param in Content-Type"},
      {"multipart/form-data; boundary=", "", "no multipart boundary param in Content-Type"},
      {"multipart/form-data; boundary=\"XyZ", "", "no multipart boundary param in Content-Type"},
      {"multipart/form-data; charset=utf-8", "", "no multipart boundary param in Content-Type"},
      {kType, "", "multipart: no boundary found in body"},
      {kType, "--XyZ", "multipart: no boundary found in body"},
      {kType, "--XyZzy\r\n", "multipart: no boundary found in body"},
      {kType, "--XyZ\r\nContent-Disposition: form-data; name=a\r\n",
       "multipart: body ends inside part headers"},
      {kType, textPart("a", "v"), "multipart: body ends before the closing boundary"},
      {kType, textPart("a", "v") + "--XyZ", "multipart: body ends before the closing boundary"},
      {kType, "--XyZ\r\nno colon here\r\n\r\nv\r\n--XyZ--",
       "multipart: malformed part header line"},
      {kType, "--XyZ\r\n folded first\r\n\r\nv\r\n--XyZ--",
       "multipart: malformed part header line"},
      {kType, "--XyZ\r\n\r\nv\r\n--XyZ junk\r\n--XyZ--", "multipart: malformed boundary line"},
      {kType, "--XyZ\r\nX: " + std::string(kMaxPartHeaderBytes, 'a') + "\r\n\r\nv\r\n--XyZ--",
       "multipart: part headers exceed 16384 bytes"},
      {kType, many, "multipart: more than 1000 parts"},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters because the body with too many parts would flood the failure output.
    SCOPED_TRACE(c.body.substr(0, 80));
    const auto fields = ParseMultipartFields(c.body, c.content_type);
    // Stops the test on an unexpected success, since the next line reads an error that would not
    // be there.
    ASSERT_FALSE(fields);
    EXPECT_EQ(fields.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace serverkit::http
