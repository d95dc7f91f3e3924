#pragma once

#include "serverkit/http/context.h"

namespace marrow::controller {

// GET /v1/info: the library overview.
void Info(serverkit::http::Context& c);
// POST /v1/files/html: a document's HTML.
void MdHtml(serverkit::http::Context& c);
// GET and HEAD /v1/docs/{folder path}/{file name}: a document's HTML, as MdHtml gives
// it, with a content entity tag, to be revalidated before reuse.
void DocHtml(serverkit::http::Context& c);
// POST /v1/admin/mkdir: creates full_path.
void NewDir(serverkit::http::Context& c);
// POST /v1/admin/download: a document's Markdown source.
void Download(serverkit::http::Context& c);
// POST /v1/admin/delete: a document or a library directory.
void Delete(serverkit::http::Context& c);
// POST /v1/admin/order/increase and /decrease: one place up or down.
void OrderIncrease(serverkit::http::Context& c);
void OrderDecrease(serverkit::http::Context& c);

}  // namespace marrow::controller
