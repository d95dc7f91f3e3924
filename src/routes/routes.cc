/*
 * Builds the /v1 routes, passing one shared group to each installer, which adds its own part.
 */
#include "routes/routes.h"

#include "controller/library.h"
#include "controller/read_only.h"
#include "controller/search.h"
#include "utils/flags/settings.h"

namespace marrow::routes {

void refuseOnReadOnly(serverkit::http::RouterGroup& group) {
  // The flag is read once, at installation; changing it later leaves the routes as they are.
  if (utils::flags::ReadOnly) group.Guard(controller::RefuseOnReadOnly, controller::ReadOnlyAdmits);
}

void getRoutes(serverkit::http::Engine& engine) {
  auto v1 = engine.Group("/v1");
  v1.GET("/info", controller::Info);
  v1.HEAD("/info", controller::Info);
  v1.GET("/search", controller::Search);
  addAuthRoutes(v1);
  addMarkdownRoutes(v1);
  addAdminRoutes(v1);
  webRoutesV1(engine, v1);
}

}  // namespace marrow::routes
