/*
 * Extracts the boundary from a Content-Type value: the text before the first ";" is the media
 * type, the rest goes through the header parameter parser, and the value found is then judged. The
 * strict and lenient modes share this path and differ in what they check and which error they
 * give.
 */
#include "serverkit/http/protocol/multipart_boundary.h"

#include <algorithm>

#include "serverkit/http/protocol/header_params.h"
#include "serverkit/utils/strings.h"

namespace serverkit::http {

namespace {

constexpr std::string_view kNoBoundary = "no multipart boundary param in Content-Type";

// A space is allowed at this level; only a trailing one is refused, by the caller.
bool isBoundaryChar(char c) {
  return utils::IsAsciiAlnum(c) ||
         std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

}  // namespace

Result<std::string> MultipartBoundary(std::string_view content_type, BoundaryCheck check) {
  const bool strict = check == BoundaryCheck::kStrict;
  const size_t semi = content_type.find(';');
  // Comes before the search for parameters, so a wrong media type is reported even when the
  // boundary is missing too. Without a ";" semi is npos and substr takes the whole value.
  if (strict && !utils::EqualsFoldAscii(utils::TrimBlanks(content_type.substr(0, semi)),
                                        "multipart/form-data")) {
    return Fail("multipart: content type is not multipart/form-data");
  }
  if (semi == std::string_view::npos) return Fail(std::string(kNoBoundary));
  const auto params = ParseHeaderParams(content_type.substr(semi + 1));
  if (!params) {
    return Fail(strict ? std::string("multipart: malformed Content-Type parameters")
                       : std::string(kNoBoundary));
  }
  const std::string* boundary = FindHeaderParam(*params, "boundary");
  if (boundary == nullptr) return Fail(std::string(kNoBoundary));
  if (!strict) {
    if (boundary->empty()) return Fail(std::string(kNoBoundary));
    return *boundary;
  }
  // The empty test must stay first, since back() on an empty string is undefined.
  if (boundary->empty() || boundary->size() > 70 || boundary->back() == ' ' ||
      !std::all_of(boundary->begin(), boundary->end(), isBoundaryChar)) {
    return Fail("multipart: invalid boundary");
  }
  return *boundary;
}

}  // namespace serverkit::http
