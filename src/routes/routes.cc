#include "routes/routes.h"

#include "controller/library.h"

namespace marrow::routes {

void getRoutes(serverkit::http::Engine& engine) {
  auto v1 = engine.Group("/v1");
  v1.GET("/info", controller::Info);
  v1.HEAD("/info", controller::Info);
  addAuthRoutes(v1);
  addMarkdownRoutes(v1);
  addAdminRoutes(v1);
  webRoutesV1(engine, v1);
}

}  // namespace marrow::routes
