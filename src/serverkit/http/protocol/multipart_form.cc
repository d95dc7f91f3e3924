#include "serverkit/http/protocol/multipart_form.h"

#include <string>
#include <utility>

#include "serverkit/http/protocol/header_params.h"
#include "serverkit/http/protocol/multipart_stream.h"

namespace serverkit::http {

namespace {

constexpr std::string_view kNoBoundary = "no multipart boundary param in Content-Type";

// The boundary as sent. Binding has already looked at the media type, and a boundary
// outside RFC 2046's character set still frames a body well enough to read it.
Result<std::string> boundaryOf(std::string_view content_type) {
  const size_t semi = content_type.find(';');
  if (semi == std::string_view::npos) return Fail(std::string(kNoBoundary));
  const auto params = ParseHeaderParams(content_type.substr(semi + 1));
  const std::string* boundary = params ? FindHeaderParam(*params, "boundary") : nullptr;
  if (boundary == nullptr || boundary->empty()) return Fail(std::string(kNoBoundary));
  return *boundary;
}

}  // namespace

Result<FormValues> ParseMultipartFields(std::string_view body, std::string_view content_type) {
  auto boundary = boundaryOf(content_type);
  if (!boundary) return Fail(std::move(boundary.error()));
  MultipartLimits limits;
  // The body is in memory already, so its text fields can take all of it; file
  // contents are not wanted here and are not kept.
  limits.max_field_bytes = body.size();
  limits.keep_files = false;
  MultipartStreamParser parser(std::move(*boundary), std::move(limits));
  if (auto st = parser.Write(body); !st) return Fail(std::move(st.error()));
  auto form = parser.Finish();
  if (!form) return Fail(std::move(form.error()));
  return form->Fields();
}

}  // namespace serverkit::http
