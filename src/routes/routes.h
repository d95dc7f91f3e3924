#pragma once

#include "serverkit/http/router.h"

namespace marrow::routes {

// Installs every route group of the program on the engine.
void getRoutes(serverkit::http::Engine& engine);

// On a read-only instance, makes the group refuse every request with 403 before its
// body is read; elsewhere it does nothing. Install it before any other guard.
void refuseOnReadOnly(serverkit::http::RouterGroup& group);

// The logins, the captcha and the current user.
void addAuthRoutes(serverkit::http::RouterGroup& v1);

// POST /v1/files/html.
void addMarkdownRoutes(serverkit::http::RouterGroup& v1);

// The administrator group /v1/admin behind AdminAuth, with its /order subgroup.
void addAdminRoutes(serverkit::http::RouterGroup& v1);

// The front-end routes and the engine's not-found handler.
void webRoutesV1(serverkit::http::Engine& engine, serverkit::http::RouterGroup& group);

// Answers every request no route takes: the redirect page at the site root,
// {"error":"Not Found"} with 404 elsewhere.
void notFoundHandler(serverkit::http::Context& c);

}  // namespace marrow::routes
