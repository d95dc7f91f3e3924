// Search through the real server: what an upload adds is findable, and what a delete
// takes away is not, by the time the request answers; bad queries get clear answers.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "harness.h"
#include "routes/routes.h"
#include "server/prepare.h"
#include "serverkit/auth/jwt.h"
#include "serverkit/auth/salt.h"
#include "serverkit/testing/temp_work_dir.h"
#include "utils/flags/settings.h"

namespace {

using mkbtest::HttpResult;

// Each test gets a fresh working directory, its own server over HTTP/1.1 and an admin token valid
// for an hour.
class SearchApiTest : public ::testing::Test {
 protected:
  // The order matters: the salt is set before the token is made with it, and initDir succeeds
  // before the server starts.
  void SetUp() override {
    serverkit::auth::ResetJwtSaltForTest();
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(serverkit::auth::SetJwtSalt("search-test-salt-0123456789abcdef"));
    marrow::utils::flags::AdminUsername = "admin";
    marrow::utils::flags::AdminPassword = "search-pass";
    ASSERT_TRUE(marrow::server::initDir());
    ::testing::internal::GetCapturedStdout();
    server_ = std::make_unique<mkbtest::TestServer>(marrow::routes::getRoutes,
                                                    mkbtest::Transport::kHttp1);
    // Kept as a whole header line, so it can go straight into a request's header list.
    admin_ = "Authorization: " +
             serverkit::auth::NewAdminJwt("admin", std::chrono::hours(1))->StringWithBearerPrefix();
  }
  // The body is built by hand and nothing is escaped, so a quote in name or a delimiter line
  // inside text would break the form apart.
  HttpResult upload(const std::string& full_path, const std::string& name,
                    const std::string& text) {
    const std::string b = "b0undary";
    const std::string body =
        "--" + b + "\r\nContent-Disposition: form-data; name=\"full_path\"\r\n\r\n" + full_path +
        "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
        "\"\r\n\r\n" + text + "\r\n--" + b + "--\r\n";
    return server_->Post("/v1/admin/upload", body, "multipart/form-data; boundary=" + b, {admin_});
  }
  // The query is appended as it stands, so callers percent-encode it. Refused queries also come
  // with status 200, their error being in "code"; a reply that is not a JSON object throws and
  // fails the test.
  boost::json::object search(const std::string& query) {
    auto r = server_->Fetch("/v1/search?" + query);
    EXPECT_EQ(r.status, 200);
    return boost::json::parse(r.body).as_object();
  }

  // Declared first and so destroyed last: the server is gone before its directory is.
  serverkit::testing::TempWorkDir dir_;
  std::unique_ptr<mkbtest::TestServer> server_;
  std::string admin_;
};

TEST_F(SearchApiTest, UploadsAreFindableAndDeletionsNot) {
  ASSERT_NE(
      upload("Attacks", "xss.md", "# Cross-site scripting\n\n## Reflected\n\nPayloads echo back.\n")
          .body.find("\"code\":0,"),
      std::string::npos);
  // The query differs from the document's "Payloads" in case and ending, yet must match, and the
  // snippet marks the whole word.
  auto r = search("q=payload");
  ASSERT_EQ(r["code"].as_int64(), 0) << r;
  const auto& data = r["data"].as_object();
  // The parser holds small integers as int64, so as_uint64 would throw here; to_number converts.
  EXPECT_EQ(data.at("estimate").to_number<uint64_t>(), 1u);
  const auto& hit = data.at("hits").as_array().at(0).as_object();
  EXPECT_EQ(hit.at("full_path").as_string(), "Attacks");
  EXPECT_EQ(hit.at("file_name").as_string(), "xss.md");
  // The hit names the nearest heading above the match, not the document's title.
  EXPECT_EQ(hit.at("heading").as_string(), "Reflected");
  EXPECT_EQ(hit.at("anchor").as_string(), "reflected");
  EXPECT_NE(std::string(hit.at("snippet").as_string()).find("<mark>Payloads</mark>"),
            std::string::npos);

  auto deleted =
      server_->Post("/v1/admin/delete", R"({"full_path":"Attacks","file_name":"xss.md"})",
                    "application/json", {admin_});
  ASSERT_NE(deleted.body.find("\"code\":0,"), std::string::npos);
  // Asked once, without waiting, so an index updated after the reply would fail here.
  EXPECT_EQ(search("q=payload")["data"].as_object().at("estimate").to_number<uint64_t>(), 0u);
}

TEST_F(SearchApiTest, BadQueriesGetClearAnswers) {
  struct Case {
    std::string query;
    int64_t code;
  };
  // Malformed input is refused: an overlong query, invalid UTF-8, a limit or offset out of range
  // or not a number. Input that merely finds little is accepted, including an empty or absent q
  // and stray query syntax.
  const std::vector<Case> cases = {
      {"q=" + std::string(300, 'a'), 10001},
      {"q=%ff%fe", 10001},
      {"q=a&limit=51", 10001},
      {"q=a&limit=abc", 10001},
      {"q=a&offset=-1", 10001},
      {"q=", 0},
      {"q=%00", 0},
      {"", 0},
      {"q=a&offset=99999999", 0},
      {"q=%22unbalanced", 0},
      {"q=AND+OR+NOT", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(search(c.query)["code"].as_int64(), c.code) << c.query;
}

}  // namespace
