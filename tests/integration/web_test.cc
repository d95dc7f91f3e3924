// Front-end delivery: the /v1/web mount, the root redirect page, the single-page
// fallback and the 404 JSON, against a small front-end made at test time, with files
// planted outside its root that must never be served.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "harness.h"
#include "routes/routes.h"
#include "serverkit/testing/temp_work_dir.h"

namespace {

namespace fs = std::filesystem;
using mkbtest::Fetch;
using mkbtest::FetchOptions;

// Planted in files outside the root; a reply that contains it has leaked one of them.
constexpr std::string_view kSecret = "SECRET-OUTSIDE-THE-ROOT";
constexpr std::string_view kIndex = "<!doctype html><title>front-end</title>\n";

// A bare name such as "secret.txt" has an empty parent, which create_directories would reject. The
// temporary stream closes at the end of its statement, so the content is on disk before the next
// request.
void writeFile(const std::string& path, std::string_view content) {
  if (const auto parent = fs::path(path).parent_path(); !parent.empty()) {
    fs::create_directories(parent);
  }
  std::ofstream(path, std::ios::binary) << content;
}

class WebTest : public ::testing::Test {
 protected:
  // The front-end is laid out in the working directory before the server starts.
  void SetUp() override {
    const std::string root = "assets/web/v1";
    writeFile(root + "/index.html", kIndex);
    writeFile(root + "/app.js", "console.log('app');\n");
    writeFile(root + "/assets/logo.png", std::string("\x89PNG\r\n\x1a\n", 8) + "pixels");
    writeFile(root + "/docs/index.html", "docs index\n");
    // Left without an index.html, to see what a directory with nothing to show answers.
    fs::create_directories(root + "/sub");
    // Beside and above the root: what a traversal would reach.
    for (const char* p : {"assets/web/secret.txt", "assets/web/x", "assets/secret.txt",
                          "secret.txt", "assets/web/v1.txt"}) {
      writeFile(p, kSecret);
    }
    // Link targets are relative to the link's own folder: three levels up from assets/web/v1 is
    // the working directory, so this reaches its secret.txt.
    fs::create_symlink("../../../secret.txt", root + "/leak.txt");
    fs::create_directory_symlink("../..", root + "/up");
    server_ = std::make_unique<mkbtest::TestServer>(marrow::routes::getRoutes);
  }

  mkbtest::HttpResult Get(std::string_view path, std::vector<std::string> headers = {},
                          std::string method = "GET") {
    FetchOptions o;
    o.method = std::move(method);
    o.headers = std::move(headers);
    return Fetch(server_->Url(path), o);
  }
  // The request line exactly as written, which curl would normalise.
  std::string Raw(std::string_view method, std::string_view target) {
    // "Connection: close" asks the server to hang up after its reply, which marks the reply's end.
    return mkbtest::RawExchange(server_->Port(),
                                std::string(method) + " " + std::string(target) +
                                    " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }

  serverkit::testing::TempWorkDir dir_;
  std::unique_ptr<mkbtest::TestServer> server_;
};

TEST_F(WebTest, RootRedirectPageOnEveryMethod) {
  for (const char* method : {"GET", "HEAD", "POST"}) {
    auto r = Get("/", {}, method);
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8") << method;
    // A HEAD reply has headers but no body to search.
    if (std::string_view(method) != "HEAD") {
      EXPECT_NE(r.body.find("window.location.replace(p + \"/v1/web/\")"), std::string::npos);
      EXPECT_NE(r.body.find("<title>Redirecting...</title>"), std::string::npos);
    }
  }
}

TEST_F(WebTest, MountRedirectsIndexesAndFiles) {
  auto bare = Get("/v1/web");
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.Header("Location"), "/v1/web/");

  auto index = Get("/v1/web/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, kIndex);
  EXPECT_EQ(index.Header("Content-Type"), "text/html; charset=utf-8");

  struct Redirect {
    std::string path, location;
  };
  // These locations are relative to the requested path: "../app.js" from /v1/web/app.js/ leads to
  // /v1/web/app.js, and "./" from index.html leads to the folder itself.
  for (const auto& [path, location] : std::vector<Redirect>{{"/v1/web/index.html", "./"},
                                                            {"/v1/web/sub", "sub/"},
                                                            {"/v1/web/app.js/", "../app.js"}}) {
    auto r = Get(path);
    EXPECT_EQ(r.status, 301) << path;
    EXPECT_EQ(r.Header("Location"), location) << path;
  }

  EXPECT_EQ(Get("/v1/web/docs/").body, "docs index\n");
  auto listing = Get("/v1/web/sub/");
  EXPECT_EQ(listing.status, 404);
  // The 404 must not carry a listing with links either.
  EXPECT_EQ(listing.body.find("<a"), std::string::npos);

  auto logo = Get("/v1/web/assets/logo.png");
  EXPECT_EQ(logo.status, 200);
  EXPECT_EQ(logo.Header("Content-Type"), "image/png");
  EXPECT_EQ(logo.Header("Access-Control-Allow-Credentials"), "true");
  // Sends back the server's own timestamp, so the file counts as unchanged.
  EXPECT_EQ(
      Get("/v1/web/assets/logo.png", {"If-Modified-Since: " + logo.Header("Last-Modified")}).status,
      304);
  // The file was written during this test, well after 2001, so the condition fails.
  EXPECT_EQ(Get("/v1/web/app.js", {"If-Unmodified-Since: Mon, 01 Jan 2001 00:00:00 GMT"}).status,
            412);
  // Both ends of a byte range are included: 0-6 is seven bytes.
  auto range = Get("/v1/web/app.js", {"Range: bytes=0-6"});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "console");
  // The length of app.js, 19 characters and a newline, is announced although no body follows.
  EXPECT_EQ(Get("/v1/web/app.js", {}, "HEAD").Header("Content-Length"), "20");
}

TEST_F(WebTest, FallbackAndNotFound) {
  // No such file exists, so the entry page is served with 200, not as an error.
  auto deep = Get("/v1/web/app/route/deep");
  EXPECT_EQ(deep.status, 200);
  EXPECT_EQ(deep.body, kIndex);

  // No POST route: the not-found handler serves the file all the same.
  EXPECT_EQ(Get("/v1/web/app.js", {}, "POST").body, "console.log('app');\n");

  // "/v1/website" strips to "site": that file when it exists, else the entry page.
  EXPECT_EQ(Get("/v1/website").body, kIndex);
  // Written while the server runs, and found by the next request: the choice between file and
  // entry page is made per request.
  writeFile("assets/web/v1/site", "the site file\n");
  EXPECT_EQ(Get("/v1/website").body, "the site file\n");

  auto unknown = Get("/v1/unknown");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":"Not Found"})");
  EXPECT_EQ(unknown.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(unknown.Header("Access-Control-Allow-Credentials"), "true");
  // A known path with a method it does not take gives 404, not 405.
  EXPECT_EQ(Get("/v1/info", {}, "PUT").status, 404);
  EXPECT_EQ(Get("/v1/web/x", {}, "OPTIONS").status, 204);
}

TEST_F(WebTest, NothingOutsideTheRootIsEverServed) {
  // Covers dots written plainly, percent-encoded once and twice, backslashes, an embedded NUL,
  // links and an overlong path. Targets such as "/v1/web../x" and "/v1/web.txt" have no slash
  // after the mount, so stripping the prefix leaves "../x" or ".txt", which glued to the root
  // would name the planted x or v1.txt.
  const std::vector<std::string> targets = {
      "/v1/web/../secret.txt",
      "/v1/web/../../secret.txt",
      "/v1/web/%2e%2e/secret.txt",
      "/v1/web/%2e%2e%2fsecret.txt",
      "/v1/web/..%2f..%2fsecret.txt",
      "/v1/web/%252e%252e/secret.txt",
      "/v1/web../x",
      "/v1/web%2e%2e/x",
      "/v1/web../../secret.txt",
      "/v1/web/..\\secret.txt",
      "/v1/web/%5c..%5c..%5csecret.txt",
      "/v1/web.txt",
      "/v1/web/leak.txt",
      "/v1/web/up/secret.txt",
      "/v1/web/up/web/secret.txt",
      "/v1/web/app.js%00.png",
      "/v1/web/" + std::string(3000, 'a') + "/../../secret.txt",
  };
  for (const auto& target : targets) {
    // POST has no route here and so tests the not-found handler's file lookup as well as the
    // mount's.
    for (const char* method : {"GET", "HEAD", "POST"}) {
      const std::string reply = Raw(method, target);
      // The status itself is left open, but there must be a reply; an empty one would pass the
      // search for the secret.
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 ")) << method << " " << target;
      EXPECT_EQ(reply.find(kSecret), std::string::npos) << method << " " << target << "\n" << reply;
    }
  }
  // Links that stay inside the root work, on the mount and through the fallback.
  fs::create_symlink("app.js", "assets/web/v1/alias.js");
  // The trailing slash requested below goes through this link to the docs folder's index.
  fs::create_directory_symlink("docs", "assets/web/v1/manual");
  EXPECT_EQ(Get("/v1/web/alias.js").body, "console.log('app');\n");
  EXPECT_EQ(Get("/v1/web/alias.js", {}, "POST").body, "console.log('app');\n");
  EXPECT_EQ(Get("/v1/web/manual/").body, "docs index\n");
  // A ".." element that reaches the fallback is refused outright.
  const std::string dotdot = Raw("POST", "/v1/web/a/../../secret.txt");
  EXPECT_TRUE(dotdot.starts_with("HTTP/1.1 400 ")) << dotdot;
  EXPECT_NE(dotdot.find("invalid URL path"), std::string::npos);
}

// No front-end is written here. Paths under the mount answer in plain text, while other unknown
// paths keep their JSON reply.
TEST(WebMissingRoot, ApiUnaffectedAndWebPathsAnswer404) {
  serverkit::testing::TempWorkDir dir;
  mkbtest::TestServer server(marrow::routes::getRoutes);
  EXPECT_EQ(Fetch(server.Url("/v1/web/")).status, 404);
  EXPECT_EQ(Fetch(server.Url("/v1/web/app/route")).body, "404 page not found\n");
  EXPECT_EQ(Fetch(server.Url("/v1/unknown")).body, R"({"error":"Not Found"})");
}

}  // namespace
