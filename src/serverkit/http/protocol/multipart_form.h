#pragma once

#include <cstddef>
#include <string_view>

#include "serverkit/error/error.h"
#include "serverkit/http/protocol/urlencoded.h"

namespace serverkit::http {

// Bounds that keep a hostile body from costing more than its own size.
inline constexpr size_t kMaxMultipartParts = 1000;
inline constexpr size_t kMaxPartHeaderBytes = 16 * 1024;

// The text fields of a whole "multipart/form-data" body, in body order, names and
// values as sent. content_type is the request's full Content-Type value, which
// carries the boundary. Parts with a file name are files, not text fields, and are
// left out; so are parts without a "form-data" disposition or without a name.
[[nodiscard]] Result<FormValues> ParseMultipartFields(std::string_view body,
                                                      std::string_view content_type);

}  // namespace serverkit::http
