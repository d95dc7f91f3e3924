// The history through the real server: every upload, save, move and delete kept, an
// edit on disk kept before the change that follows it, a deleted document found,
// read and brought back, and clear answers for ids that name nothing; a repository
// damaged under the running server set aside, with the answers and the status saying
// so, and the answers of a server without a history saying that.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "harness.h"
#include "routes/routes.h"
#include "serverkit/testing/temp_work_dir.h"
#include "service/history/history.h"
#include "service/history/history_record.h"

namespace {

namespace fs = std::filesystem;

// Drives the document and history routes of a server over HTTP/1.1, with the library and its
// repository at relative paths in the test's working directory. The fixture lays out the library,
// opens the history on it and switches it on, and after that starts the server and takes an
// administrator token. Tests make changes through post and save and read them back through get,
// getJson and actions. Each save hands in the version it builds on: empty for a new document, else
// what the last save returned or a download's ETag. Whether the history is in use is process-wide,
// so a test can change it under the running server.
class HistoryApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mkbtest::PrepareLibrary("history-test-salt-0123456789abcdef", "history-pass"));
    ::testing::internal::CaptureStdout();  // what opening the history prints
    // The category directory and both ordering files are in place before OpenHistory, so the
    // history opens on a library that already has Attacks/Web, listed in its parent with order 1.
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
  // The switch outlives the fixture, so it is put back here for whatever runs next in the process.
  void TearDown() override { marrow::service::UseHistory(false); }

  // An operation that fails inside the application can still answer 200 with its code in the
  // envelope, so this checks only the HTTP status and leaves the code to the caller. A body that
  // is not JSON makes parse throw, which fails the test.
  boost::json::object post(const std::string& route, const boost::json::object& body) {
    auto r = server_->Post(route, boost::json::serialize(body), "application/json", {admin_});
    EXPECT_EQ(r.status, 200) << r.body;
    return boost::json::parse(r.body).as_object();
  }
  // Leaves the status unchecked and the body unparsed, for answers that are errors or a document's
  // raw text; getJson adds both steps for envelopes.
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
    // Path and name go into the query as they are, without percent-encoding, so callers must pass
    // names that need none.
    auto r = getJson("/v1/admin/history?full_path=" + full_path + "&file_name=" + name);
    std::vector<std::string> out;
    for (const auto& v : r.at("data").as_object().at("versions").as_array()) {
      out.push_back(std::string(v.at("action").as_string()) +
                    (v.at("deleted").as_bool() ? " (deleted)" : ""));
    }
    return out;
  }
  // Returns the new version for the next save of the same document. It also expects an empty
  // history message, so a save that should report trouble with the history has to go through post
  // instead.
  std::string save(const std::string& name, const std::string& text, const std::string& version) {
    auto r = post(
        "/v1/admin/save",
        {{"full_path", "Attacks/Web"}, {"file_name", name}, {"text", text}, {"version", version}});
    EXPECT_EQ(r.at("code").as_int64(), 0) << r;
    EXPECT_EQ(r.at("data").as_object().at("history").as_string(), "") << r;
    return std::string(r.at("data").as_object().at("version").as_string());
  }

  // Declared before the server so that it is destroyed after it: members go in reverse order, and
  // the server stops while its directory still exists.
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
  // The ETag stands for the text now on disk, while v still names the one saved before the edit.
  // Handing in the tag tells the save that it builds on the outside edit.
  const std::string tag = download.Header("ETag");
  v = save("doc.md", "# Three\n", tag);
  // Newest first: the save of Three, the edit found on disk, then the saves of Two and One. The
  // outside entry sits below the save because it is recorded before the change that follows it.
  EXPECT_EQ(actions("Attacks/Web", "doc.md"),
            (std::vector<std::string>{"save", "outside", "save", "save"}));

  // Moved, then deleted: listed among the deleted with its last text.
  auto moved =
      post("/v1/admin/move",
           {{"full_path", "Attacks/Web"}, {"file_name", "doc.md"}, {"to_name", "renamed.md"}});
  ASSERT_EQ(moved.at("code").as_int64(), 0) << moved;
  // A move is recorded under both names: the old one ends with a deletion, and the new one starts
  // with a single move entry, without the earlier saves.
  EXPECT_EQ(actions("Attacks/Web", "doc.md").front(), "move (deleted)");
  EXPECT_EQ(actions("Attacks/Web", "renamed.md"), (std::vector<std::string>{"move"}));
  auto deleted =
      post("/v1/admin/delete", {{"full_path", "Attacks/Web"}, {"file_name", "renamed.md"}});
  ASSERT_EQ(deleted.at("code").as_int64(), 0) << deleted;

  auto gone = getJson("/v1/admin/history/deleted");
  const auto& docs = gone.at("data").as_object().at("documents").as_array();
  ASSERT_GE(docs.size(), 1u) << gone;
  // The latest deletion is expected first. The old name doc.md also ended in a deletion, which is
  // why the size check above asks for at least one document, not exactly one.
  const auto& last = docs.at(0).as_object();
  EXPECT_EQ(last.at("full_path").as_string(), "Attacks/Web");
  EXPECT_EQ(last.at("file_name").as_string(), "renamed.md");
  // This id belongs to the deletion, yet asking for it gives the text the document had just
  // before. The answer is the plain Markdown, not an envelope, so it is read with get.
  const std::string id(last.at("id").as_string());
  auto text =
      get("/v1/admin/history/version?id=" + id + "&full_path=Attacks/Web&file_name=renamed.md");
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(text.body, "# Three\n");
  EXPECT_EQ(text.Header("Content-Type"), "text/markdown; charset=utf-8");

  // Restored by a save of that text: the document is back and its history goes on.
  save("renamed.md", text.body, "");
  EXPECT_EQ(std::ifstream("static/Attacks/Web/renamed.md").rdbuf() != nullptr, true);
  // The restoring save lands on top of the delete and move entries, so bringing a document back
  // does not begin a new list.
  EXPECT_EQ(actions("Attacks/Web", "renamed.md"),
            (std::vector<std::string>{"save", "delete (deleted)", "move"}));
  auto after = getJson("/v1/admin/history/deleted");
  for (const auto& d : after.at("data").as_object().at("documents").as_array()) {
    EXPECT_NE(d.at("file_name").as_string(), "renamed.md") << after;
  }
}

TEST_F(HistoryApiTest, IdsThatNameNothingGetAClearAnswer) {
  save("doc.md", "# One\n", "");
  // Forty times the letter a is a well-formed hexadecimal id, so the second case gets past the
  // format check and fails in the lookup with 10000. The third uses the same id with a path that
  // leaves the content root and gets 10001, as the malformed id does.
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
  // The same query as the line above but without the Authorization header, so the 401 can only
  // come from the missing token.
  mkbtest::FetchOptions guest;
  EXPECT_EQ(
      server_->Fetch("/v1/admin/history?full_path=Attacks/Web&file_name=doc.md", guest).status,
      401);
}

// The pack the history's first record made.
fs::path firstPack() {
  // Takes whichever pack the iteration meets first, in no set order, so it suits a repository with
  // a single pack. Without one the result is an empty path; a missing directory throws.
  for (const auto& e : fs::directory_iterator("var/history/objects/pack")) {
    if (e.path().extension() == ".pack") return e.path();
  }
  return {};
}

std::vector<fs::path> setAside() {
  std::vector<fs::path> out;
  // Iterating over the relative "var" yields paths such as var/history.broken-..., the same form
  // the server reports, so tests can compare the strings directly.
  for (const auto& e : fs::directory_iterator("var")) {
    if (e.path().filename().string().starts_with("history.broken-")) out.push_back(e.path());
  }
  return out;
}

TEST_F(HistoryApiTest, ARepositoryDamagedUnderTheServerIsSetAsideAndTheSaveSaysSo) {
  EXPECT_EQ(get("/v1/admin/history/status").body,
            R"({"code":0,"message":"Success","error":"","data":{"ready":true,"error":"",)"
            R"("set_aside":"","set_aside_error":""}})");
  std::string v = save("doc.md", "# One\n", "");
  const fs::path pack = firstPack();
  ASSERT_FALSE(pack.empty());
  std::ofstream(pack, std::ios::binary | std::ios::trunc) << std::string(fs::file_size(pack), 'x');

  // Sent through post because the save helper expects an empty history message, and here the
  // message is the point.
  auto r = post(
      "/v1/admin/save",
      {{"full_path", "Attacks/Web"}, {"file_name", "doc.md"}, {"text", "# Two\n"}, {"version", v}});
  // The document itself is saved with code 0 even though the history was damaged; the trouble is
  // told in the history field alone.
  ASSERT_EQ(r.at("code").as_int64(), 0) << r;
  const auto aside = setAside();
  ASSERT_EQ(aside.size(), 1u);
  const std::string told(r.at("data").as_object().at("history").as_string());
  EXPECT_NE(told.find("damaged"), std::string::npos) << told;
  EXPECT_NE(told.find("set aside as " + aside[0].string()), std::string::npos) << told;
  auto status = getJson("/v1/admin/history/status").at("data").as_object();
  // Ready again although a repository was set aside: a new one has already taken its place, and
  // the status keeps naming the old one and the reason.
  EXPECT_EQ(status.at("ready").as_bool(), true) << status;
  EXPECT_EQ(status.at("set_aside").as_string(), aside[0].string()) << status;
  EXPECT_NE(status.at("set_aside_error").as_string(), "") << status;
  // The new history starts from the library as the save found it, and goes on.
  EXPECT_EQ(actions("Attacks/Web", "doc.md"), (std::vector<std::string>{"save", "import"}));
  v = std::string(r.at("data").as_object().at("version").as_string());
  // The helper's check for an empty history message shows here that the damage is reported by one
  // save and not repeated by the next.
  save("doc.md", "# Three\n", v);
  EXPECT_EQ(actions("Attacks/Web", "doc.md"), (std::vector<std::string>{"save", "save", "import"}));
}

// libgit2 maps packs: reading a version from a pack cut short under the server faults.
// The read answers an error, the server goes on, and so does a new history.
TEST_F(HistoryApiTest, APackCutShortUnderTheServerDoesNotEndIt) {
  // A history begun with a document, which its first pack holds.
  fs::remove_all("var/history");
  std::ofstream("static/Attacks/Web/doc.md") << "# One\n";
  ::testing::internal::CaptureStdout();
  // Opened again while the server from SetUp keeps running. The document is already on disk this
  // time, so the new repository begins with it.
  ASSERT_TRUE(marrow::service::OpenHistory());
  ::testing::internal::GetCapturedStdout();
  auto versions = getJson("/v1/admin/history?full_path=Attacks/Web&file_name=doc.md");
  const std::string id(
      versions.at("data").as_object().at("versions").as_array().at(0).at("id").as_string());
  fs::resize_file(firstPack(), 0);
  auto r = boost::json::parse(
               get("/v1/admin/history/version?id=" + id + "&full_path=Attacks/Web&file_name=doc.md")
                   .body)
               .as_object();
  EXPECT_NE(r.at("code").as_int64(), 0) << r;
  EXPECT_NE(r.at("error").as_string().find("set aside"), std::string::npos) << r;
  EXPECT_EQ(setAside().size(), 1u);
  // The document on disk is untouched by the damage to the pack, so its ETag can still be fetched
  // and used as the version for the save.
  const std::string tag =
      server_
          ->Post("/v1/admin/download", R"({"full_path":"Attacks/Web","file_name":"doc.md"})",
                 "application/json", {admin_})
          .Header("ETag");
  save("doc.md", "# Two\n", tag);
  // The list begins again with an import of the document, followed by the save just made.
  EXPECT_EQ(actions("Attacks/Web", "doc.md"), (std::vector<std::string>{"save", "import"}));
}

TEST_F(HistoryApiTest, WithoutAHistoryEveryAnswerSaysSo) {
  // Switched off after the server has started, so the handlers must look at the setting per
  // request and not once at the start.
  marrow::service::UseHistory(false);
  auto saved = post("/v1/admin/save", {{"full_path", "Attacks/Web"},
                                       {"file_name", "doc.md"},
                                       {"text", "# One\n"},
                                       {"version", ""}});
  ASSERT_EQ(saved.at("code").as_int64(), 0) << saved;
  EXPECT_EQ(saved.at("data").as_object().at("history").as_string(),
            "the history is not in use; changes are not kept");
  auto moved =
      post("/v1/admin/move",
           {{"full_path", "Attacks/Web"}, {"file_name", "doc.md"}, {"to_name", "renamed.md"}});
  ASSERT_EQ(moved.at("code").as_int64(), 0) << moved;
  EXPECT_EQ(moved.at("data").as_object().at("history").as_string(),
            "the history is not in use; changes are not kept");
  // The whole body is compared, so the set_aside fields must be present and empty: a history that
  // is switched off is not reported as a damaged one.
  EXPECT_EQ(get("/v1/admin/history/status").body,
            R"({"code":0,"message":"Success","error":"","data":{"ready":false,)"
            R"("error":"the history is not in use","set_aside":"","set_aside_error":""}})");
}

}  // namespace
