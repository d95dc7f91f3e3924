#pragma once

#include "serverkit/http/context.h"

namespace marrow::controller {

// GET /v1/search?q=...&limit=...&offset=...: sections of the library's documents.
void Search(serverkit::http::Context& c);

}  // namespace marrow::controller
