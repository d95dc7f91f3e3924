#pragma once

#include <string>
#include <string_view>

#include "serverkit/error/error.h"

namespace serverkit::http {

// How MultipartBoundary judges a Content-Type value.
enum class BoundaryCheck {
  // The media type must be "multipart/form-data" (in any letter case) and the
  // boundary valid per RFC 2046: 1 to 70 characters from its set, quoted or not, not
  // ending in a space. Each fault has an error of its own.
  kStrict,
  // The media type is not looked at (the caller has already), and any non-empty
  // boundary is taken as sent: one outside RFC 2046's character set still frames a
  // body well enough to read it. Every fault is reported as a missing boundary.
  kLenient,
};

// The boundary parameter of a multipart Content-Type value.
[[nodiscard]] Result<std::string> MultipartBoundary(std::string_view content_type,
                                                    BoundaryCheck check = BoundaryCheck::kStrict);

}  // namespace serverkit::http
