#include "routes/routes.h"

namespace marrow::routes {

void getRoutes(serverkit::http::Engine& engine) {
  auto v1 = engine.Group("/v1");
  addAuthRoutes(v1);
  webRoutesV1(engine, v1);
}

}  // namespace marrow::routes
