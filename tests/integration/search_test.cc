// Search through the real server: what an upload adds is findable, and what a delete
// takes away is not, by the time the request answers; bad queries get clear answers.
// With the indexer running: an index damaged or removed is made again while every
// search answers, and "indexing" holds until what an import or an outside change
// brought is findable.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include "../support/tar_archive.h"

#include "harness.h"
#include "routes/routes.h"
#include "server/prepare.h"
#include "serverkit/auth/jwt.h"
#include "serverkit/auth/salt.h"
#include "serverkit/testing/temp_work_dir.h"
#include "service/search/search.h"
#include "utils/flags/settings.h"

namespace {

using mkbtest::HttpResult;

class SearchApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    serverkit::auth::ResetJwtSaltForTest();
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(serverkit::auth::SetJwtSalt("search-test-salt-0123456789abcdef"));
    marrow::utils::flags::AdminUsername = "admin";
    marrow::utils::flags::AdminPassword = "search-pass";
    ASSERT_TRUE(marrow::server::initDir());
    ::testing::internal::GetCapturedStdout();
    // As on a primary, where the indexer starts: the server's changes reach the index.
    marrow::service::RegisterSearchIndex();
    server_ = std::make_unique<mkbtest::TestServer>(marrow::routes::getRoutes,
                                                    mkbtest::Transport::kHttp1);
    admin_ = "Authorization: " +
             serverkit::auth::NewAdminJwt("admin", std::chrono::hours(1))->StringWithBearerPrefix();
  }
  HttpResult upload(const std::string& full_path, const std::string& name,
                    const std::string& text) {
    const std::string b = "b0undary";
    const std::string body =
        "--" + b + "\r\nContent-Disposition: form-data; name=\"full_path\"\r\n\r\n" + full_path +
        "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
        "\"\r\n\r\n" + text + "\r\n--" + b + "--\r\n";
    return server_->Post("/v1/admin/upload", body, "multipart/form-data; boundary=" + b, {admin_});
  }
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

namespace fs = std::filesystem;

// The server as it runs, once the indexer keeps the index up to date.
class SearchUpkeepTest : public SearchApiTest {
 protected:
  void TearDown() override { marrow::service::StopSearchIndexerForTest(); }

  // Searches until the index says it is no longer behind, for at most a minute; every
  // answer must succeed.
  void awaitIndexed() {
    for (int i = 0; i < 3000; ++i) {
      auto r = search("q=anything");
      ASSERT_EQ(r["code"].as_int64(), 0) << r;
      if (!r["data"].as_object().at("indexing").as_bool()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "still indexing";
  }
  // The documents (folder, file name, a word of theirs) that a search for the word
  // does not find.
  struct Doc {
    std::string full_path, file_name, word;
  };
  std::vector<std::string> unfound(const std::vector<Doc>& docs) {
    std::vector<std::string> out;
    for (const auto& d : docs) {
      auto r = search("q=" + d.word);
      bool hit = false;
      if (r["code"].as_int64() == 0) {
        for (const auto& h : r["data"].as_object().at("hits").as_array()) {
          hit = hit || (h.as_object().at("full_path").as_string() == d.full_path &&
                        h.as_object().at("file_name").as_string() == d.file_name);
        }
      }
      if (!hit) out.push_back(d.full_path + "/" + d.file_name);
    }
    return out;
  }
  // Writes n documents into folder below the content root, without the server.
  static std::vector<Doc> writeOnDisk(const std::string& folder, int n, const std::string& tag) {
    fs::create_directories("static/" + folder);
    std::vector<Doc> docs;
    for (int i = 0; i < n; ++i) {
      const std::string name = "d" + std::to_string(i) + ".md";
      const std::string word = tag + "x" + std::to_string(i);
      std::ofstream("static/" + folder + "/" + name) << "# Doc\n\n" << word << " shared text\n";
      docs.push_back({folder, name, word});
    }
    return docs;
  }
};

// Damage found while serving, small or large: searches answer (no hits and
// "indexing" while the index is made again), an upload is findable at once, and once
// the index says it caught up every document is found again. The library is large
// enough that Xapian reads its blocks from the files.
TEST_F(SearchUpkeepTest, ADamagedOrRemovedIndexIsMadeAgainWhileServing) {
  std::vector<Doc> docs = writeOnDisk("Attacks/many", 3000, "kept");
  marrow::service::StartSearchIndexer();
  awaitIndexed();
  std::vector<Doc> sample;
  for (size_t i = 0; i < docs.size(); i += 150) sample.push_back(docs[i]);
  ASSERT_EQ(unfound(sample), std::vector<std::string>{});
  const auto tables = [](const std::function<void(const fs::path&)>& damage) {
    return [damage] {
      for (const auto& f : fs::directory_iterator(marrow::service::kSearchIndexPath)) {
        if (f.path().extension() == ".glass") damage(f.path());
      }
    };
  };
  struct Case {
    const char* what;
    std::function<void()> damage;
  };
  const std::vector<Case> cases = {
      {"zeroed", tables([](const fs::path& f) {
         const auto size = fs::file_size(f);
         std::fstream(f, std::ios::in | std::ios::out | std::ios::binary)
             << std::string(size, '\0');
       })},
      {"truncated", tables([](const fs::path& f) { fs::resize_file(f, 0); })},
      {"removed", [] { fs::remove_all(marrow::service::kSearchIndexPath); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    c.damage();
    const auto r = search("q=" + sample.back().word);
    ASSERT_EQ(r.at("code").as_int64(), 0) << c.what << ": " << r;
    const auto& data = r.at("data").as_object();
    if (data.at("hits").as_array().empty()) {
      EXPECT_TRUE(data.at("indexing").as_bool()) << c.what;
    }
    const std::string fresh = "fresh" + std::to_string(n++);
    ASSERT_NE(
        upload("Defenses", fresh + ".md", "# Fresh\n\n" + fresh + "\n").body.find("\"code\":0,"),
        std::string::npos);
    EXPECT_EQ(unfound({{"Defenses", fresh + ".md", fresh}}), std::vector<std::string>{}) << c.what;
    awaitIndexed();
    EXPECT_EQ(unfound(sample), std::vector<std::string>{}) << c.what;
  }
}

// An import answers before the index holds what it wrote; so do a folder's move and
// changes made on disk by anyone but the server. "indexing" holds from then until they are
// findable, and what a request indexes itself never sets it.
TEST_F(SearchUpkeepTest, IndexingHoldsUntilChangesTheIndexLacksAreFound) {
  marrow::service::StartSearchIndexer();
  awaitIndexed();
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<Doc> imported;
  for (int i = 0; i < 400; ++i) {
    const std::string n = std::to_string(i);
    const std::string word = "importedx" + n;
    files.emplace_back("batch/i" + n + ".md", "# Imported\n\n" + word + "\n");
    imported.push_back({"Attacks/batch", files.back().first.substr(6), word});
  }
  const std::string b = "b0undary";
  const std::string body =
      "--" + b + "\r\nContent-Disposition: form-data; name=\"full_path\"\r\n\r\nAttacks\r\n--" + b +
      "\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename=\"lib.tar\"\r\n\r\n" +
      mkbtest::TarOf(files) + "\r\n--" + b + "--\r\n";
  const auto answered =
      server_->Post("/v1/admin/import", body, "multipart/form-data; boundary=" + b, {admin_});
  ASSERT_NE(answered.body.find("\"code\":0,"), std::string::npos) << answered.body;
  awaitIndexed();
  EXPECT_EQ(unfound(imported), std::vector<std::string>{});

  // A folder moved: its documents are found where they went once indexing ends.
  const auto moved = server_->Post(
      "/v1/admin/move",
      R"({"full_path":"Attacks","file_name":"batch","to_path":"Defenses","to_name":"moved"})",
      "application/json", {admin_});
  ASSERT_NE(moved.body.find("\"code\":0,"), std::string::npos) << moved.body;
  for (Doc& d : imported) d.full_path = "Defenses/moved";
  awaitIndexed();
  EXPECT_EQ(unfound(imported), std::vector<std::string>{});

  const std::vector<Doc> outside = writeOnDisk("Defenses/outside", 60, "outside");
  awaitIndexed();
  EXPECT_EQ(unfound(outside), std::vector<std::string>{});
  fs::remove_all("static/Defenses/outside");
  awaitIndexed();
  EXPECT_EQ(unfound(outside).size(), outside.size());

  ASSERT_NE(upload("Attacks", "mine.md", "# Mine\n\nminex\n").body.find("\"code\":0,"),
            std::string::npos);
  auto r = search("q=minex");
  EXPECT_FALSE(r["data"].as_object().at("indexing").as_bool()) << r;
  EXPECT_EQ(r["data"].as_object().at("estimate").to_number<uint64_t>(), 1u);
}

// What the server changes itself is in the index by the time it answers: saves,
// uploads, a move and a delete start no pass over the library in the indexer's cycles
// that follow (each such pass, finding nothing, cost 120 to 160 ms of the processor
// every half second while saves went on), while a change made on disk by anyone else
// still starts one.
TEST_F(SearchUpkeepTest, TheServersOwnChangesStartNoPass) {
  namespace service = marrow::service;
  service::StartSearchIndexer();
  awaitIndexed();
  // Some cycles of the indexer from now on, for at most a minute.
  const auto cycles = [](uint64_t n) {
    const uint64_t until = service::SearchIndexerCyclesForTest() + n;
    for (int i = 0; i < 3000 && service::SearchIndexerCyclesForTest() < until; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(service::SearchIndexerCyclesForTest(), until);
  };
  // The passes the start asked for are over once two cycles go by without one.
  uint64_t passes = service::SearchPassesForTest();
  for (int i = 0; i < 20; ++i) {
    cycles(2);
    if (service::SearchPassesForTest() == passes) break;
    passes = service::SearchPassesForTest();
  }
  const auto save = [&](const std::string& name, const std::string& text,
                        const std::string& version) {
    const auto r = server_->Post(
        "/v1/admin/save",
        boost::json::serialize(boost::json::object{
            {"full_path", "Attacks"}, {"file_name", name}, {"text", text}, {"version", version}}),
        "application/json", {admin_});
    const auto answer = boost::json::parse(r.body).as_object();
    EXPECT_EQ(answer.at("code").as_int64(), 0) << r.body;
    return std::string(answer.at("data").as_object().at("version").as_string());
  };
  std::vector<Doc> docs;
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i);
    const std::string version = save("saved" + n + ".md", "# Saved\n\nfirstx" + n + "\n", "");
    save("saved" + n + ".md", "# Saved\n\nsavedx" + n + "\n", "\"" + version + "\"");
    docs.push_back({"Attacks", "saved" + n + ".md", "savedx" + n});
    ASSERT_NE(upload("Defenses", "up" + n + ".md", "# Up\n\nuploadedx" + n + "\n")
                  .body.find("\"code\":0,"),
              std::string::npos);
    docs.push_back({"Defenses", "up" + n + ".md", "uploadedx" + n});
  }
  const auto moved = server_->Post(
      "/v1/admin/move",
      R"({"full_path":"Defenses","file_name":"up0.md","to_path":"Attacks","to_name":"up0.md"})",
      "application/json", {admin_});
  ASSERT_NE(moved.body.find("\"code\":0,"), std::string::npos) << moved.body;
  docs[1].full_path = "Attacks";
  const auto deleted =
      server_->Post("/v1/admin/delete", R"({"full_path":"Defenses","file_name":"up1.md"})",
                    "application/json", {admin_});
  ASSERT_NE(deleted.body.find("\"code\":0,"), std::string::npos) << deleted.body;
  docs.erase(docs.begin() + 3);
  cycles(3);
  EXPECT_EQ(service::SearchPassesForTest(), passes);
  EXPECT_EQ(unfound(docs), std::vector<std::string>{});
  EXPECT_EQ(unfound({{"Defenses", "up1.md", "uploadedx1"}}).size(), 1u);
  EXPECT_FALSE(search("q=savedx0")["data"].as_object().at("indexing").as_bool());

  const std::vector<Doc> outside = writeOnDisk("Defenses/outside", 1, "outsider");
  awaitIndexed();
  EXPECT_GT(service::SearchPassesForTest(), passes);
  EXPECT_EQ(unfound(outside), std::vector<std::string>{});
}

}  // namespace
