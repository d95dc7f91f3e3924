#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "controller/content_policy.h"
#include "routes/routes.h"
#include "serverkit/file/file.h"
#include "serverkit/http/file_server.h"
#include "serverkit/log/log.h"

namespace marrow::routes {

namespace {

using serverkit::http::Context;

// The front-end's files, relative to the working directory.
constexpr std::string_view webRoot = "assets/web/v1";
constexpr std::string_view webPrefix = "/v1/web";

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

// The policy of the root page, which lets its own script run and no other.
const std::string& rootPagePolicy() {
  static const std::string policy = [] {
    constexpr std::string_view open = "<script>";
    const size_t begin = rootRedirectPage.find(open) + open.size();
    const size_t end = rootRedirectPage.find("</script>", begin);
    return controller::PagePolicyWithScript(rootRedirectPage.substr(begin, end - begin));
  }();
  return policy;
}

// The page third-party markup is shown in, by the document view, in sandboxed frames.
constexpr std::string_view embedFramePage = "/frame.html";

// The front-end's files go out under the pages' policy, the embed frame's page under
// its own. path: as opened, below the front-end root.
void setPolicy(Context& c, std::string_view path) {
  static const std::string frame_path = std::string(webRoot) + std::string(embedFramePage);
  const bool frame = path == frame_path;
  c.Res().headers.Set(std::string(controller::kContentPolicyHeader),
                      frame ? controller::EmbedFramePolicy() : controller::PagePolicy());
}

// Every file of the front-end is opened through this tree: a symbolic link inside it
// works as long as it leads to somewhere inside it.
const serverkit::file::Tree& webTree() {
  static const serverkit::file::Tree tree{std::string(webRoot)};
  return tree;
}

// Whether path names a file of the front-end (not a directory), links resolved inside
// the front-end root only.
bool isWebFile(const std::string& path) {
  auto fd = webTree().Open(path, O_PATH);
  struct stat st {};
  return fd && ::fstat(fd->Get(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// A request path below the mount, as a path below the front-end root: made absolute
// and cleaned, so no ".." can climb out of it.
std::string mountPath(std::string_view rest) {
  std::string absolute(1, '/');
  absolute.append(rest);
  std::string path(webRoot);
  path.append(serverkit::file::CleanPath(absolute));
  return path;
}

// GET and HEAD below /v1/web/.
void serveWeb(Context& c) {
  c.Status(404);  // stands when nothing else answers, as for a directory without index
  const std::string_view rest = std::string_view(c.Req().path).substr(webPrefix.size());
  const std::string path = mountPath(rest);
  setPolicy(c, path);
  serverkit::http::ServeOptions options;
  options.request_path = rest;
  options.refuse_dot_dot = false;
  options.redirect_file_slash = true;
  options.on_open_failure = [](Context& ctx, int) { notFoundHandler(ctx); };
  options.root = &webTree();
  options.content_etag = true;
  options.compress = true;
  serverkit::http::ServeFile(c, path, options);
}

}  // namespace

void notFoundHandler(Context& c) {
  const std::string& p = c.Req().path;
  if (p == "/" || p.empty()) {
    c.Res().headers.Set(std::string(controller::kContentPolicyHeader), rootPagePolicy());
    c.Data(200, "text/html; charset=utf-8", std::string(rootRedirectPage));
    return;
  }
  if (p.starts_with(webPrefix)) {
    // Unknown paths below the front-end go to its entry page, which routes them
    // itself. A named file is served only from inside the root: "/v1/web../x" has no
    // ".." element, yet stripping the prefix leaves "../x", which the tree refuses.
    std::string_view rest = std::string_view(p).substr(webPrefix.size());
    if (rest.starts_with('/')) rest.remove_prefix(1);
    std::string file = std::string(webRoot) + "/index.html";
    if (!rest.empty()) {
      std::string joined(webRoot);
      joined.push_back('/');
      joined.append(rest);
      std::string candidate = serverkit::file::CleanPath(joined);
      if (isWebFile(candidate)) file = std::move(candidate);
    }
    setPolicy(c, file);
    serverkit::http::ServeOptions options;
    options.root = &webTree();
    options.content_etag = true;
    options.compress = true;
    serverkit::http::ServeFile(c, file, options);
    return;
  }
  c.JSON(404, R"({"error":"Not Found"})");
}

void webRoutesV1(serverkit::http::Engine& engine, serverkit::http::RouterGroup& group) {
  auto exists = serverkit::file::DirExists(std::string(webRoot));
  if (!exists || !*exists) {
    serverkit::log::Write(serverkit::log::Level::Warn, __FILE__, __LINE__,
                          "front-end directory ./" + std::string(webRoot) +
                              " is missing: /v1/web answers 404 until it exists");
  }
  // Static files: an open and a status query, answered on the I/O thread like the
  // fallback (the not-found chain never goes to the worker pool).
  const serverkit::http::RouteOptions io_thread{.blocking = false};
  group.GET("/web/*filepath", serveWeb, io_thread);
  group.HEAD("/web/*filepath", serveWeb, io_thread);
  engine.NoRoute({notFoundHandler});
}

}  // namespace marrow::routes
