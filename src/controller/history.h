#pragma once

#include "serverkit/http/context.h"

namespace marrow::controller {

// GET /v1/admin/history?full_path=&file_name=: a document's versions, newest first.
void History(serverkit::http::Context& c);
// GET /v1/admin/history/version?id=&full_path=&file_name=: the text of one version.
void HistoryVersion(serverkit::http::Context& c);
// GET /v1/admin/history/deleted: documents deleted or moved away, newest first.
void HistoryDeleted(serverkit::http::Context& c);
// GET /v1/admin/history/status: whether the history is in use, why not, and where a
// repository found damaged was set aside.
void HistoryStatus(serverkit::http::Context& c);

}  // namespace marrow::controller
