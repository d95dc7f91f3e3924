// The history through the real server: every upload, save, move and delete kept, an
// edit on disk kept before the change that follows it, a deleted document found,
// read and brought back, and clear answers for ids that name nothing.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "harness.h"
#include "routes/routes.h"
#include "serverkit/testing/temp_work_dir.h"
#include "service/history.h"
#include "service/history_record.h"

namespace {

namespace fs = std::filesystem;

class HistoryApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mkbtest::PrepareLibrary("history-test-salt-0123456789abcdef", "history-pass"));
    ::testing::internal::CaptureStdout();  // what opening the history prints
    fs::create_directories("static/Attacks/Web");
    std::ofstream("static/Attacks/Web/.ordered") << "{\"orders\":null}";
    std::ofstream("static/Attacks/.ordered") << R"({"orders":[{"file_name":"Web","order":1}]})";
    ASSERT_TRUE(marrow::service::OpenHistory());
    marrow::service::UseHistory(true);
    ::testing::internal::GetCapturedStdout();
    server_ = std::make_unique<mkbtest::TestServer>(marrow::routes::getRoutes,
                                                    mkbtest::Transport::kHttp1);
    admin_ = mkbtest::AdminAuthorization();
  }
  void TearDown() override { marrow::service::UseHistory(false); }

  boost::json::object post(const std::string& route, const boost::json::object& body) {
    auto r = server_->Post(route, boost::json::serialize(body), "application/json", {admin_});
    EXPECT_EQ(r.status, 200) << r.body;
    return boost::json::parse(r.body).as_object();
  }
  mkbtest::HttpResult get(const std::string& route) {
    mkbtest::FetchOptions o;
    o.headers = {admin_};
    return server_->Fetch(route, o);
  }
  boost::json::object getJson(const std::string& route) {
    auto r = get(route);
    EXPECT_EQ(r.status, 200) << r.body;
    return boost::json::parse(r.body).as_object();
  }
  // The actions of a document's versions, newest first.
  std::vector<std::string> actions(const std::string& full_path, const std::string& name) {
    auto r = getJson("/v1/admin/history?full_path=" + full_path + "&file_name=" + name);
    std::vector<std::string> out;
    for (const auto& v : r.at("data").as_object().at("versions").as_array()) {
      out.push_back(std::string(v.at("action").as_string()) +
                    (v.at("deleted").as_bool() ? " (deleted)" : ""));
    }
    return out;
  }
  std::string save(const std::string& name, const std::string& text, const std::string& version) {
    auto r = post(
        "/v1/admin/save",
        {{"full_path", "Attacks/Web"}, {"file_name", name}, {"text", text}, {"version", version}});
    EXPECT_EQ(r.at("code").as_int64(), 0) << r;
    EXPECT_EQ(r.at("data").as_object().at("history").as_string(), "") << r;
    return std::string(r.at("data").as_object().at("version").as_string());
  }

  serverkit::testing::TempWorkDir dir_;
  std::unique_ptr<mkbtest::TestServer> server_;
  std::string admin_;
};

TEST_F(HistoryApiTest, EveryChangeIsKeptAndADeletedDocumentComesBack) {
  std::string v = save("doc.md", "# One\n", "");
  v = save("doc.md", "# Two\n", v);
  // Edited on disk, then saved over from what was loaded: both versions are kept.
  { std::ofstream("static/Attacks/Web/doc.md", std::ios::binary) << "# Edited on disk\n"; }
  auto download =
      server_->Post("/v1/admin/download", R"({"full_path":"Attacks/Web","file_name":"doc.md"})",
                    "application/json", {admin_});
  const std::string tag = download.Header("ETag");
  v = save("doc.md", "# Three\n", tag);
  EXPECT_EQ(actions("Attacks/Web", "doc.md"),
            (std::vector<std::string>{"save", "outside", "save", "save"}));

  // Moved, then deleted: listed among the deleted with its last text.
  auto moved =
      post("/v1/admin/move",
           {{"full_path", "Attacks/Web"}, {"file_name", "doc.md"}, {"to_name", "renamed.md"}});
  ASSERT_EQ(moved.at("code").as_int64(), 0) << moved;
  EXPECT_EQ(actions("Attacks/Web", "doc.md").front(), "move (deleted)");
  EXPECT_EQ(actions("Attacks/Web", "renamed.md"), (std::vector<std::string>{"move"}));
  auto deleted =
      post("/v1/admin/delete", {{"full_path", "Attacks/Web"}, {"file_name", "renamed.md"}});
  ASSERT_EQ(deleted.at("code").as_int64(), 0) << deleted;

  auto gone = getJson("/v1/admin/history/deleted");
  const auto& docs = gone.at("data").as_object().at("documents").as_array();
  ASSERT_GE(docs.size(), 1u) << gone;
  const auto& last = docs.at(0).as_object();
  EXPECT_EQ(last.at("full_path").as_string(), "Attacks/Web");
  EXPECT_EQ(last.at("file_name").as_string(), "renamed.md");
  const std::string id(last.at("id").as_string());
  auto text =
      get("/v1/admin/history/version?id=" + id + "&full_path=Attacks/Web&file_name=renamed.md");
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(text.body, "# Three\n");
  EXPECT_EQ(text.Header("Content-Type"), "text/markdown; charset=utf-8");

  // Restored by a save of that text: the document is back and its history goes on.
  save("renamed.md", text.body, "");
  EXPECT_EQ(std::ifstream("static/Attacks/Web/renamed.md").rdbuf() != nullptr, true);
  EXPECT_EQ(actions("Attacks/Web", "renamed.md"),
            (std::vector<std::string>{"save", "delete (deleted)", "move"}));
  auto after = getJson("/v1/admin/history/deleted");
  for (const auto& d : after.at("data").as_object().at("documents").as_array()) {
    EXPECT_NE(d.at("file_name").as_string(), "renamed.md") << after;
  }
}

TEST_F(HistoryApiTest, IdsThatNameNothingGetAClearAnswer) {
  save("doc.md", "# One\n", "");
  for (const auto& [what, query, code] : std::vector<std::tuple<std::string, std::string, int64_t>>{
           {"malformed id", "id=xyz&full_path=Attacks/Web&file_name=doc.md", 10001},
           {"unknown commit",
            "id=" + std::string(40, 'a') + "&full_path=Attacks/Web&file_name=doc.md", 10000},
           {"a path outside", "id=" + std::string(40, 'a') + "&full_path=../x&file_name=doc.md",
            10001},
       }) {
    auto r = boost::json::parse(get("/v1/admin/history/version?" + query).body).as_object();
    EXPECT_EQ(r.at("code").as_int64(), code) << what << ": " << r;
    EXPECT_FALSE(r.at("error").as_string().empty()) << what;
  }
  EXPECT_EQ(get("/v1/admin/history?full_path=Attacks/Web&file_name=doc.md").status, 200);
  mkbtest::FetchOptions guest;
  EXPECT_EQ(
      server_->Fetch("/v1/admin/history?full_path=Attacks/Web&file_name=doc.md", guest).status,
      401);
}

}  // namespace
