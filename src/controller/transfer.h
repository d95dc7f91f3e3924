#pragma once

#include "serverkit/http/context.h"

namespace marrow::controller {

// GET /v1/admin/export?format=tar|tar.gz|zip[&html=1]: the whole library as one
// archive, streamed as it is made.
void Export(serverkit::http::Context& c);

}  // namespace marrow::controller
