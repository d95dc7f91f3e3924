#include "serverkit/http/protocol/multipart_fields.h"

#include <string>
#include <utility>

#include "serverkit/http/protocol/multipart_boundary.h"
#include "serverkit/http/protocol/multipart_parser.h"

namespace serverkit::http {

Result<FormValues> ParseMultipartFields(std::string_view body, std::string_view content_type) {
  // Binding has already looked at the media type.
  auto boundary = MultipartBoundary(content_type, BoundaryCheck::kLenient);
  if (!boundary) return Fail(std::move(boundary.error()));
  MultipartLimits limits;
  // The body is in memory already, so its text fields can take all of it; file
  // contents are not wanted here and are not kept.
  limits.max_field_bytes = body.size();
  limits.keep_files = false;
  MultipartStreamParser parser(*boundary, std::move(limits));
  if (auto st = parser.Write(body); !st) return Fail(std::move(st.error()));
  auto form = parser.Finish();
  if (!form) return Fail(std::move(form.error()));
  return form->Fields();
}

}  // namespace serverkit::http
