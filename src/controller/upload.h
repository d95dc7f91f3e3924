#pragma once

#include "serverkit/http/context.h"

namespace marrow::controller {

// POST /v1/admin/upload: a multipart form with the Markdown source in the part "file"
// and the target directory in the field "full_path".
void Upload(serverkit::http::Context& c);

}  // namespace marrow::controller
