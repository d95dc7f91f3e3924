// The server's own changes bring what is derived from the library up to date from what
// they did: the overview kept in memory follows every change, and no change made
// through the API makes the server walk the library again.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "harness.h"
#include "routes/routes.h"
#include "serverkit/testing/temp_work_dir.h"
#include "service/library/info.h"
#include "service/library/walk.h"
#include "service/search/search.h"

namespace {

class WritePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mkbtest::PrepareLibrary("write-path-salt-0123456789abcdef", "write-pass"));
    server_ = std::make_unique<mkbtest::TestServer>(marrow::routes::getRoutes,
                                                    mkbtest::Transport::kHttp1);
    admin_ = mkbtest::AdminAuthorization();
    marrow::service::StartSearchIndexer();
  }
  void TearDown() override { marrow::service::StopSearchIndexerForTest(); }

  // A change through the API; the overview after it.
  std::string change(const std::string& path, const std::string& json) {
    const auto r = server_->Post(path, json, "application/json", {admin_});
    EXPECT_NE(r.body.find("\"code\":0,"), std::string::npos) << path << ": " << r.body;
    return server_->Fetch("/v1/info").body;
  }

  // Waits until the index holds every change (its pass, if any, ended).
  void awaitIndexed() {
    for (int i = 0; i < 1000; ++i) {
      const auto r = boost::json::parse(server_->Fetch("/v1/search?q=x").body);
      if (!r.at("data").at("indexing").as_bool()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "still indexing";
  }

  serverkit::testing::TempWorkDir dir_;
  std::unique_ptr<mkbtest::TestServer> server_;
  std::string admin_;
};

TEST_F(WritePathTest, AChangeMadeThroughTheServerStartsNoWalkOfTheLibrary) {
  server_->Fetch("/v1/info");  // the first answer walks the library once
  awaitIndexed();
  const uint64_t walks = marrow::service::LibraryWalksForTest();

  EXPECT_NE(change("/v1/admin/mkdir", R"({"full_path":"Attacks/Web"})").find(R"("name":"Web")"),
            std::string::npos);
  const std::string save = R"({"full_path":"Attacks/Web","file_name":"a.md","text":"# A\n",)"
                           R"("version":""})";
  EXPECT_NE(change("/v1/admin/save", save).find(R"("name":"a.md","order":1)"), std::string::npos);
  const std::string b = R"({"full_path":"Attacks/Web","file_name":"b.md","text":"# B\n",)"
                        R"("version":""})";
  EXPECT_NE(change("/v1/admin/save", b).find(R"("name":"a.md","order":2)"), std::string::npos);
  EXPECT_NE(change("/v1/admin/order/increase", R"({"full_path":"Attacks/Web","file_name":"a.md"})")
                .find(R"("name":"a.md","order":1)"),
            std::string::npos);
  const std::string moved =
      change("/v1/admin/move", R"({"full_path":"Attacks/Web","file_name":"a.md",)"
                               R"("to_path":"Defenses","to_name":"c.md"})");
  EXPECT_EQ(moved.find(R"("name":"a.md")"), std::string::npos);
  EXPECT_NE(moved.find(R"("name":"c.md")"), std::string::npos);
  EXPECT_EQ(change("/v1/admin/delete", R"({"full_path":"Defenses","file_name":"c.md"})")
                .find(R"("name":"c.md")"),
            std::string::npos);
  // The indexer's cycles after the changes find nothing to look at.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  awaitIndexed();
  EXPECT_EQ(marrow::service::LibraryWalksForTest(), walks);

  // And what the overview kept is what a walk finds.
  auto info = marrow::service::Info();
  ASSERT_TRUE(info);
  const std::string kept = server_->Fetch("/v1/info").body;
  EXPECT_NE(kept.find(info->ToJson().substr(0, info->ToJson().find("\"counts\""))),
            std::string::npos);
}

}  // namespace
