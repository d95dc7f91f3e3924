#pragma once

#include "serverkit/http/context.h"

namespace marrow::controller {

// POST /v1/admin/preview: the HTML a Markdown text would be stored as; writes nothing.
void Preview(serverkit::http::Context& c);
// POST /v1/admin/save: a document's new source, if it is still at the version given.
void Save(serverkit::http::Context& c);
// POST /v1/admin/move: a document or a folder renamed or moved, its rank with it.
void Move(serverkit::http::Context& c);

}  // namespace marrow::controller
