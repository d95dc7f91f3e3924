// A read-only instance through the real server: the administrator and login routes
// are refused before their bodies are read and change nothing on disk; the reads work
// as on the primary. Over HTTP/1.1 and HTTP/2.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "harness.h"
#include "routes/routes.h"
#include "server/prepare.h"
#include "serverkit/auth/jwt.h"
#include "serverkit/auth/salt.h"
#include "serverkit/testing/temp_work_dir.h"
#include "utils/flags/settings.h"

namespace {

namespace fs = std::filesystem;
using mkbtest::FetchOptions;
using mkbtest::HttpResult;
using mkbtest::Transport;

// The two literals join into one line of JSON with no break between them. It is compared byte for
// byte, so the order of the fields counts too.
constexpr std::string_view kRefusal =
    R"({"code":10006,"message":"Read-only instance",)"
    R"("error":"this instance serves reads only; send changes to the primary","data":null})";

// The folder must already exist, and a write that fails is not reported here.
void writeFile(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry below static/ with what a write would change: a file's bytes and
// modification time, a directory's modification time.
std::map<std::string, std::string> snapshot() {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator("static")) {
    // lstat describes the entry itself and would not follow a link. A directory's modification
    // time moves when an entry is added or removed in it, which catches even a file created and
    // deleted again.
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string state =
        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    // The bytes are kept besides the time, since a rewrite within one tick of the file system's
    // clock could leave the time unchanged.
    if (e.is_regular_file()) state += ":" + readFile(e.path());
    out[e.path().string()] = state;
  }
  return out;
}

// Runs each test over the transport given as parameter. The library is laid out while the instance
// is still writable, and only then is the read-only flag set and the server built.
class ReadOnlyTest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    serverkit::auth::ResetJwtSaltForTest();
    ASSERT_TRUE(serverkit::auth::SetJwtSalt("read-only-test-salt-0123456789abcdef"));
    marrow::utils::flags::AdminUsername = "admin";
    marrow::utils::flags::AdminPassword = "read-only-pass";
    marrow::utils::flags::DirDepth = 10;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(marrow::server::initDir());
    ::testing::internal::GetCapturedStdout();
    // A library as the primary left it: one document with its HTML and rank, two
    // visits counted.
    writeFile("static/Attacks/doc.md", "# Doc\n");
    writeFile("static/Attacks/doc.md.html", "<h1>Doc</h1>\n");
    writeFile("static/Attacks/.ordered", R"({"orders":[{"file_name":"doc.md","order":1}]})");
    // The length is given because the value contains zero bytes: built from the literal alone, the
    // string would end after the first byte. The 8 bytes hold the count 2, lowest byte first.
    writeFile("static/.pv", std::string("\x02\0\0\0\0\0\0\0", 8));
    // Must be set before the server is constructed, and after initDir and the files above have
    // prepared the library.
    marrow::utils::flags::ReadOnly = true;
    server_ = std::make_unique<mkbtest::TestServer>(marrow::routes::getRoutes, GetParam());
    admin_ = "Authorization: " +
             serverkit::auth::NewAdminJwt("admin", std::chrono::hours(1))->StringWithBearerPrefix();
  }
  void TearDown() override {
    server_.reset();
    // The flag is shared by the process; left on, it would make servers started by later tests
    // refuse their writes.
    marrow::utils::flags::ReadOnly = false;
  }

  serverkit::testing::TempWorkDir dir_;
  std::unique_ptr<mkbtest::TestServer> server_;
  std::string admin_;
};

TEST_P(ReadOnlyTest, WritesAndLoginsAreRefusedAndChangeNothing) {
  // Taken after SetUp has written everything, so a later difference can only come from the
  // requests below.
  const auto before = snapshot();
  const std::string upload_body =
      "--b\r\nContent-Disposition: form-data; name=\"full_path\"\r\n\r\nAttacks\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"new.md\"\r\n\r\n"
      "# New\r\n--b--\r\n";
  const std::string doc = R"({"full_path":"Attacks","file_name":"doc.md"})";
  // what only labels a failure; the path is kept apart from the options because Fetch takes the
  // two separately.
  struct Case {
    const char* what;
    FetchOptions request;
    std::string path;
  };
  // The requests would be good ones on a writable instance: the login has the right password and
  // most administrator calls carry a valid token. The mkdir without a token must get the same 403,
  // so the refusal comes before the token is looked at.
  const std::vector<Case> cases = {
      {"account login",
       {.method = "POST",
        .headers = {"Content-Type: application/json"},
        .body = R"({"type":"account","username":"admin","password":"read-only-pass"})"},
       "/v1/auth/login/admin"},
      {"guest login", {.method = "POST"}, "/v1/auth/login/guest"},
      {"captcha", {}, "/v1/auth/captcha?phone=13800138000"},
      {"mkdir",
       {.method = "POST",
        .headers = {admin_, "Content-Type: application/json"},
        .body = R"({"full_path":"Attacks/new"})"},
       "/v1/admin/mkdir"},
      {"mkdir without a token",
       {.method = "POST",
        .headers = {"Content-Type: application/json"},
        .body = R"({"full_path":"Attacks/new"})"},
       "/v1/admin/mkdir"},
      {"upload",
       {.method = "POST",
        .headers = {admin_, "Content-Type: multipart/form-data; boundary=b"},
        .body = upload_body},
       "/v1/admin/upload"},
      {"delete",
       {.method = "POST", .headers = {admin_, "Content-Type: application/json"}, .body = doc},
       "/v1/admin/delete"},
      {"order/increase",
       {.method = "POST", .headers = {admin_, "Content-Type: application/json"}, .body = doc},
       "/v1/admin/order/increase"},
  };
  // Copied, because the list is const and every request gets an Origin header added.
  for (auto c : cases) {
    c.request.headers.push_back("Origin: http://reader.test");
    const HttpResult r = server_->Fetch(c.path, c.request);
    EXPECT_EQ(r.status, 403) << c.what << ": " << r.error;
    EXPECT_EQ(r.body, kRefusal) << c.what;
    // Without these headers a browser would hide the refusal from a page on another origin. The
    // origin is repeated by name, since a wildcard is not accepted for requests with credentials.
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "http://reader.test") << c.what;
    EXPECT_EQ(r.Header("Access-Control-Allow-Credentials"), "true") << c.what;
  }
  EXPECT_EQ(snapshot(), before);
}

TEST_P(ReadOnlyTest, ReadsWorkAsOnThePrimary) {
  const HttpResult info = server_->Fetch("/v1/info");
  EXPECT_EQ(info.status, 200);
  // doc.md is the one document under Attacks. The match stops before the PV value, so the test
  // does not depend on that number.
  EXPECT_NE(info.body.find(R"("counts":{"Attacks":1,"Defenses":0,"PV":)"), std::string::npos)
      << info.body;
  // Sent without a token: reading a document needs none.
  const HttpResult html =
      server_->Post("/v1/files/html", R"({"full_path":"Attacks","file_name":"doc.md"})");
  EXPECT_EQ(html.status, 200);
  EXPECT_EQ(html.body, "<h1>Doc</h1>\n");
  // Any token still opens the profile; a path without a route is still not found.
  const HttpResult profile = server_->Fetch("/v1/user/currentUser", {.headers = {admin_}});
  EXPECT_EQ(profile.status, 200);
  EXPECT_TRUE(profile.body.starts_with(R"({"code":0,)")) << profile.body;
  // An unknown path must stay 404 and not turn into the read-only 403.
  EXPECT_EQ(server_->Fetch("/v1/nothing").status, 404);
}

// The refusal needs nothing of the body: a login that declares a megabyte and sends
// none of it is answered at once, where the primary would wait for it.
TEST(ReadOnlyRaw, RefusedBeforeTheBodyArrives) {
  // Stands outside the fixture and sets up only what it needs: no salt, no token and an empty
  // static/, since the request is turned away before any of them matter.
  serverkit::testing::TempWorkDir dir;
  fs::create_directory("static");
  marrow::utils::flags::ReadOnly = true;
  mkbtest::TestServer server(marrow::routes::getRoutes);
  // Cleared as soon as the server exists, yet the refusal is still expected below: the setting
  // takes effect while the server is built, not per request.
  marrow::utils::flags::ReadOnly = false;
  // Only the first 8 bytes of the declared 1048576 are sent. A server that read the body first
  // would keep waiting for the rest.
  const std::string reply = mkbtest::RawExchange(
      server.Port(),
      "POST /v1/auth/login/admin HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 1048576\r\n\r\n{\"type\":");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 403 ")) << reply;
  // The raw reply holds the status line and headers too, so the refusal is searched for instead of
  // compared with the whole.
  EXPECT_NE(reply.find(kRefusal), std::string::npos) << reply;
}

// Each test of the fixture runs twice, and the function puts the transport's name in the test name
// in place of a bare index.
INSTANTIATE_TEST_SUITE_P(Protocols, ReadOnlyTest,
                         ::testing::Values(Transport::kHttp1, Transport::kHttp2),
                         [](const auto& info) { return mkbtest::TransportName(info.param); });

}  // namespace
