#include <string_view>

#include "routes/routes.h"

namespace marrow::routes {

namespace {

// Sends the browser on to the front-end, also when the whole server sits under a
// path prefix: the current path, less one trailing "/", plus "/v1/web/".
constexpr std::string_view rootRedirectPage = R"(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>Redirecting...</title>
<script>
var p = window.location.pathname;
if (p.endsWith("/")) p = p.slice(0, -1);
window.location.replace(p + "/v1/web/");
</script>
</head>
<body>
<noscript><p>Redirecting... Please enable JavaScript.</p></noscript>
</body>
</html>
)";

}  // namespace

void notFoundHandler(serverkit::http::Context& c) {
  const std::string& p = c.Req().path;
  if (p == "/" || p.empty()) {
    c.Data(200, "text/html; charset=utf-8", std::string(rootRedirectPage));
    return;
  }
  c.JSON(404, R"({"error":"Not Found"})");
}

void webRoutesV1(serverkit::http::Engine& engine, serverkit::http::RouterGroup&) {
  engine.NoRoute({notFoundHandler});
}

}  // namespace marrow::routes
