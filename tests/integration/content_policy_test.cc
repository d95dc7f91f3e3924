// The Content-Security-Policy on what a browser shows from the server: the front-end's
// pages and files, the root page, documents by address and by the older fetch, and the
// editor's preview; the embed frame's page as a sandbox of its own.
#include <openssl/evp.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "routes/routes.h"
#include "serverkit/testing/temp_work_dir.h"

namespace {

namespace fs = std::filesystem;
using mkbtest::HttpResult;
using Directives = std::map<std::string, std::set<std::string>>;

void writeFile(const std::string& path, std::string_view content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// The policy's directives by name, each with its sources.
Directives parsePolicy(const std::string& policy) {
  Directives out;
  std::istringstream directives(policy);
  for (std::string directive; std::getline(directives, directive, ';');) {
    std::istringstream words(directive);
    std::string name;
    if (!(words >> name)) continue;
    auto& sources = out[name];
    for (std::string source; words >> source;) sources.insert(source);
  }
  return out;
}

// "'sha256-...'" of text, as a policy names an inline script.
std::string hashSource(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr), 1);
  std::array<unsigned char, 128> b64{};
  const int n = EVP_EncodeBlock(b64.data(), digest.data(), static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64.data()), n) + "'";
}

class ContentPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mkbtest::PrepareLibrary("policy-test-salt-0123456789abcdef", "policy-pass"));
    writeFile("assets/web/v1/index.html", "<!doctype html><title>kb</title>\n");
    writeFile("assets/web/v1/app.js", "console.log('kb');\n");
    writeFile("assets/web/v1/frame.html", "<!doctype html><title>frame</title>\n");
    writeFile("static/Attacks/Doc.md", "# Doc\n");
    writeFile("static/Attacks/Doc.md.html", "<h1>Doc</h1><script>alert(1)</script>\n");
    server_ = std::make_unique<mkbtest::TestServer>(marrow::routes::getRoutes,
                                                    mkbtest::Transport::kHttp1);
  }

  HttpResult Get(std::string_view path, std::string method = "GET") {
    mkbtest::FetchOptions o;
    o.method = std::move(method);
    return server_->Fetch(path, o);
  }

  serverkit::testing::TempWorkDir dir_;
  std::unique_ptr<mkbtest::TestServer> server_;
};

// What every page and document is held to; script_sources: what may run besides.
void expectPagePolicy(const HttpResult& r, const std::string& what,
                      const std::set<std::string>& script_sources = {"'self'"}) {
  ASSERT_EQ(r.status, 200) << what << ": " << r.error;
  const std::string policy = r.Header("Content-Security-Policy");
  ASSERT_FALSE(policy.empty()) << what;
  Directives d = parsePolicy(policy);
  EXPECT_EQ(d["default-src"], std::set<std::string>{"'self'"}) << what << ": " << policy;
  EXPECT_EQ(d["script-src"], script_sources) << what << ": " << policy;
  EXPECT_EQ(d["object-src"], std::set<std::string>{"'none'"}) << what;
  EXPECT_EQ(d["base-uri"], std::set<std::string>{"'none'"}) << what;
  EXPECT_EQ(d["form-action"], std::set<std::string>{"'self'"}) << what;
  // The players the converter writes, and the embed frame's page; nothing broader.
  EXPECT_EQ(d["frame-src"],
            (std::set<std::string>{"'self'", "https://www.youtube.com", "player.bilibili.com",
                                   "quail.ink", "dev.quail.ink"}))
      << what << ": " << policy;
  EXPECT_EQ(d["img-src"], (std::set<std::string>{"*", "data:"})) << what;
  EXPECT_EQ(d["style-src"], (std::set<std::string>{"'self'", "'unsafe-inline'"})) << what;
  EXPECT_FALSE(d.contains("sandbox")) << what;
}

TEST_F(ContentPolicyTest, PagesFilesAndDocumentsCarryThePolicy) {
  expectPagePolicy(Get("/v1/web/"), "entry page");
  expectPagePolicy(Get("/v1/web/", "HEAD"), "HEAD entry page");
  expectPagePolicy(Get("/v1/web/app.js"), "front-end file");
  expectPagePolicy(Get("/v1/web/Attacks/Doc.md"), "single-page fallback");
  expectPagePolicy(Get("/v1/web/app.js", "POST"), "file through the fallback");
  expectPagePolicy(Get("/v1/docs/Attacks/Doc.md"), "document by address");
  expectPagePolicy(Get("/v1/docs/Attacks/Doc.md", "HEAD"), "HEAD document by address");
  expectPagePolicy(
      server_->Post("/v1/files/html", R"({"full_path":"Attacks","file_name":"Doc.md"})"),
      "document by POST");
  expectPagePolicy(server_->Post("/v1/admin/preview", R"({"text":"# Hi"})", "application/json",
                                 {mkbtest::AdminAuthorization()}),
                   "preview");

  // The root page lets its own script run, by its digest, and no other.
  auto root = Get("/");
  const size_t open = root.body.find("<script>") + std::string_view("<script>").size();
  const std::string script = root.body.substr(open, root.body.find("</script>") - open);
  expectPagePolicy(root, "root page", {"'self'", hashSource(script)});

  // The JSON API needs none.
  EXPECT_FALSE(Get("/v1/info").HasHeader("Content-Security-Policy"));
}

// Third-party markup runs in the frame page: a sandbox with an opaque origin by its own
// policy, so opened on its own it is no page of the site either.
TEST_F(ContentPolicyTest, EmbedFramePageIsASandboxOfItsOwn) {
  for (const char* method : {"GET", "HEAD", "POST"}) {
    auto r = Get("/v1/web/frame.html", method);
    ASSERT_EQ(r.status, 200) << method;
    Directives d = parsePolicy(r.Header("Content-Security-Policy"));
    EXPECT_EQ(d["sandbox"], (std::set<std::string>{"allow-scripts", "allow-popups",
                                                   "allow-popups-to-escape-sandbox"}))
        << method;
    EXPECT_EQ(d["object-src"], std::set<std::string>{"'none'"}) << method;
    EXPECT_EQ(d["base-uri"], std::set<std::string>{"'none'"}) << method;
  }
  // Only that page: another name, or the page below another folder, is a page like any.
  writeFile("assets/web/v1/sub/frame.html", "<!doctype html>\n");
  expectPagePolicy(Get("/v1/web/sub/frame.html"), "frame.html in a folder");
}

}  // namespace
