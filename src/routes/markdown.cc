#include <algorithm>
#include <cstdint>

#include "controller/content_policy.h"
#include "controller/editor.h"
#include "controller/history.h"
#include "controller/library.h"
#include "controller/transfer.h"
#include "controller/upload.h"
#include "routes/routes.h"
#include "serverkit/auth/guard.h"
#include "utils/flags/settings.h"

namespace marrow::routes {

namespace {

// The largest archive an import takes (an upload's limit, if that is larger).
constexpr uint64_t kImportLimit = uint64_t{1} << 30;

}  // namespace

void addMarkdownRoutes(serverkit::http::RouterGroup& v1) {
  auto files = v1.Group("/files");
  // A status query and an open of a stored file, no slower than the static files the
  // I/O threads answer anyway; the engine sends the body from the I/O thread whichever
  // thread the handler ran on. So it skips the worker pool.
  files.POST("/html", controller::MdHtml, {.blocking = false});
  // The same documents by address, so browsers and proxies can keep them.
  v1.GET("/docs/*filepath", controller::DocHtml, {.blocking = false});
  v1.HEAD("/docs/*filepath", controller::DocHtml, {.blocking = false});
}

void addAdminRoutes(serverkit::http::RouterGroup& v1) {
  auto admin = v1.Group("/admin");
  // Ahead of the administrator guard, so a read-only instance answers 403 to every
  // request here, with a token or without.
  refuseOnReadOnly(admin);
  admin.Guard(serverkit::auth::AdminAuth, serverkit::auth::AdminAuthAdmits);
  admin.POST("/mkdir", controller::NewDir);
  admin.POST("/download", controller::Download);
  admin.POST("/delete", controller::Delete);
  // The form is parsed as it arrives. A request past the upload limit is refused with
  // 413 as soon as its size is known: at once for a declared length, else when the
  // body passes it; nothing of it is stored.
  admin.POST("/upload", controller::Upload,
             {.body_limit = utils::flags::UploadLimit, .multipart = true});
  // Writing in the browser: a preview takes at most 2 MiB of text (and says so past
  // that), a save what an upload takes.
  admin.POST("/preview", [](serverkit::http::Context& c) {
    // The HTML the server would store, under the policy stored HTML is served with.
    controller::SetPagePolicy(c);
    controller::Preview(c);
  });
  admin.POST("/save", controller::Save, {.body_limit = utils::flags::UploadLimit});
  admin.POST("/move", controller::Move);
  // Every version of every document, deleted ones included.
  admin.GET("/history", controller::History);
  admin.GET("/history/version", controller::HistoryVersion);
  admin.GET("/history/deleted", controller::HistoryDeleted);
  // Whether the history is in use, for the administrator's tools.
  admin.GET("/history/status", controller::HistoryStatus);
  // The whole library as one archive, made while it is sent.
  admin.GET("/export", controller::Export);
  // An archive of Markdown folders into the library; the form is parsed as it arrives,
  // a large archive spilling to a temporary file.
  admin.POST("/import", controller::Import,
             {.body_limit = std::max<uint64_t>(utils::flags::UploadLimit, kImportLimit),
              .multipart = true});

  // The order group carries the guard a second time; a token passes or fails both
  // alike, and a refusal stops the chain at the first.
  auto order = admin.Group("/order");
  order.Guard(serverkit::auth::AdminAuth, serverkit::auth::AdminAuthAdmits);
  order.POST("/increase", controller::OrderIncrease);
  order.POST("/decrease", controller::OrderDecrease);
}

}  // namespace marrow::routes
