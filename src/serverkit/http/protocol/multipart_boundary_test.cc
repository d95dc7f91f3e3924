/*
 * Runs each Content-Type value through both modes and compares the results side by side, which
 * shows where the two part ways. Success and failure are flattened to one string, so a row can
 * state either the boundary or the exact error text.
 */
#include "serverkit/http/protocol/multipart_boundary.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace serverkit::http {
namespace {

// "= boundary" or "! error text".
std::string outcome(const Result<std::string>& got) {
  return got ? "= " + *got : "! " + got.error().Text();
}

TEST(MultipartBoundaryTest, StrictAndLenient) {
  // Exactly 70 characters, the longest boundary the strict mode takes. The row that adds one more
  // "b" fails there and still passes the lenient mode.
  const std::string longest(70, 'b');
  struct Case {
    std::string content_type;
    std::string strict;
    std::string lenient;
  };
  // A quoted boundary can hold characters the strict set lacks: "a;b" parses to a;b, which strict
  // refuses and lenient returns unchanged. An unclosed quote fails in the parser instead, so
  // neither mode gets a value, and lenient reports it as a missing boundary.
  const Case cases[] = {
      {"multipart/form-data; boundary=XyZ", "= XyZ", "= XyZ"},
      {"Multipart/Form-Data ; charset=utf-8; BOUNDARY=\"a b'()+_,-./:=?\"", "= a b'()+_,-./:=?",
       "= a b'()+_,-./:=?"},
      {"multipart/form-data; boundary=" + longest, "= " + longest, "= " + longest},
      {"multipart/form-data; boundary=" + longest + "b", "! multipart: invalid boundary",
       "= " + longest + "b"},
      {"multipart/form-data; boundary=\"\"", "! multipart: invalid boundary",
       "! no multipart boundary param in Content-Type"},
      {"multipart/form-data; boundary=\"ends \"", "! multipart: invalid boundary", "= ends "},
      {"multipart/form-data; boundary=\"a;b\"", "! multipart: invalid boundary", "= a;b"},
      {"multipart/form-data; boundary=a\xc3\xa9", "! multipart: invalid boundary", "= a\xc3\xa9"},
      {"multipart/form-data; boundary=\"open", "! multipart: malformed Content-Type parameters",
       "! no multipart boundary param in Content-Type"},
      {"multipart/form-data", "! no multipart boundary param in Content-Type",
       "! no multipart boundary param in Content-Type"},
      {"multipart/form-data; charset=utf-8", "! no multipart boundary param in Content-Type",
       "! no multipart boundary param in Content-Type"},
      // Only the strict check looks at the media type.
      {"multipart/mixed; boundary=XyZ", "! multipart: content type is not multipart/form-data",
       "= XyZ"},
      {"", "! multipart: content type is not multipart/form-data",
       "! no multipart boundary param in Content-Type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    // Leaves out the second argument, so this also checks that strict is the default.
    EXPECT_EQ(outcome(MultipartBoundary(c.content_type)), c.strict);
    EXPECT_EQ(outcome(MultipartBoundary(c.content_type, BoundaryCheck::kLenient)), c.lenient);
  }
}

}  // namespace
}  // namespace serverkit::http
