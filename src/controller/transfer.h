#pragma once

#include "serverkit/http/context.h"

namespace marrow::controller {

// GET /v1/admin/export?format=tar|tar.gz|zip[&html=1]: the whole library as one
// archive, streamed as it is made.
void Export(serverkit::http::Context& c);

// POST /v1/admin/import, a form: the archive as "file", the folder as "full_path" ("" for
// the library's top), and "dry_run" and "replace" (1 or true). Answers the plan, and
// with dry_run writes nothing.
void Import(serverkit::http::Context& c);

}  // namespace marrow::controller
