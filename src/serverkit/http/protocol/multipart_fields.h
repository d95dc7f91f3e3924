#pragma once

#include <string_view>

#include "serverkit/error/error.h"
#include "serverkit/http/protocol/urlencoded.h"

namespace serverkit::http {

// The text fields of a whole "multipart/form-data" body, in body order, names and
// values as sent. content_type is the request's full Content-Type value, which
// carries the boundary; its media type is not looked at. Parts with a file name are
// files, not text fields, and are left out; so are parts without a "form-data"
// disposition or without a name.
[[nodiscard]] Result<FormValues> ParseMultipartFields(std::string_view body,
                                                      std::string_view content_type);

}  // namespace serverkit::http
