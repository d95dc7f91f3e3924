// Reads that browsers and proxies may keep: documents by address, content entity tags
// and revalidation on documents, the overview and the front-end's files, over
// HTTP/1.1, HTTPS and HTTP/2.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "routes/routes.h"
#include "server/prepare.h"
#include "serverkit/auth/jwt.h"
#include "serverkit/auth/salt.h"
#include "serverkit/testing/content_decode.h"
#include "serverkit/testing/temp_work_dir.h"
#include "utils/flags/settings.h"

namespace {

namespace fs = std::filesystem;
using mkbtest::FetchOptions;
using mkbtest::HttpResult;
using mkbtest::Transport;

// Replaces the content of an existing file. The folder must exist already, as the stream creates
// none. The temporary stream closes at the end of the statement, so the next request sees the
// whole file.
void writeFile(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A server over a small tree of documents and front-end files in a temporary working directory,
// built anew for each test and protocol.
class CacheableReadsTest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    serverkit::auth::ResetJwtSaltForTest();
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(serverkit::auth::SetJwtSalt("cacheable-test-salt-0123456789abcdef"));
    marrow::utils::flags::AdminUsername = "admin";
    marrow::utils::flags::AdminPassword = "cacheable-pass";
    // Prepares the working directory, with its output captured to keep it out of the test's own.
    // The tests write into static/Defenses without creating it, so they count on this call.
    ASSERT_TRUE(marrow::server::initDir());
    ::testing::internal::GetCapturedStdout();
    fs::create_directories("static/Attacks/Web");
    // The source document. Its rendered page has the same name plus ".html"; an address names the
    // source, and the answer is the page.
    writeFile("static/Attacks/Web/SQL Injection.md", "# SQL\n");
    writeFile("static/Attacks/Web/SQL Injection.md.html", doc_);
    writeFile("static/root.md.html", "<p>root</p>");
    // With a page on disk behind the dot name, a refusal of that address cannot be mistaken for a
    // missing file.
    writeFile("static/.pv.html", "hidden");
    // What an address ending in ".html" would reach: a page no source renders.
    writeFile("static/Attacks/Web/SQL Injection.md.html.html", "<p>planted</p>");
    fs::create_directories("assets/web/v1");
    writeFile("assets/web/v1/index.html", "<!doctype html><title>kb</title>");
    writeFile("assets/web/v1/app.js", "console.log('kb');\n");
    // Started after the files are written, so the first request finds the complete tree.
    server_ = std::make_unique<mkbtest::TestServer>(marrow::routes::getRoutes, GetParam());
  }

  HttpResult Get(std::string_view path, std::vector<std::string> headers = {},
                 std::string method = "GET") {
    FetchOptions o;
    o.method = std::move(method);
    o.headers = std::move(headers);
    return server_->Fetch(path, o);
  }

  // The 3000 filler bytes take the page past the size from which answers are compressed.
  const std::string doc_ = "<h1 id=\"sql\">SQL</h1>\n" + std::string(3000, 'x') + "\n";
  serverkit::testing::TempWorkDir dir_;
  std::unique_ptr<mkbtest::TestServer> server_;
};

// True for one quoted, non-empty tag. A weak tag fails because it starts with W, a list because
// the second quote is not the last character: for "abc" with its quotes the size is 5 and the next
// quote is at 4.
bool strongTag(const std::string& tag) {
  return tag.size() > 2 && tag.front() == '"' && tag.back() == '"' &&
         tag.find('"', 1) == tag.size() - 1;
}

TEST_P(CacheableReadsTest, DocumentsByAddressRevalidate) {
  const std::string path = "/v1/docs/Attacks/Web/SQL%20Injection.md";
  auto r = Get(path);
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, doc_);
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  // A browser may keep the page but has to ask again before each use, which is what makes the tag
  // worthwhile.
  EXPECT_EQ(r.Header("Cache-Control"), "no-cache");
  EXPECT_FALSE(r.Header("Last-Modified").empty());
  const std::string tag = r.Header("ETag");
  EXPECT_TRUE(strongTag(tag)) << tag;

  auto head = Get(path, {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("ETag"), tag);
  EXPECT_TRUE(head.body.empty());

  struct Case {
    std::string if_none_match;
    long want;
  };
  // If-None-Match compares weakly, so the W/ form of the tag matches too, as do a list that
  // contains it and "*". The last entry has lost its opening quote and is no tag, so the whole
  // document comes.
  const std::vector<Case> cases = {
      {tag, 304},         {"W/" + tag, 304},    {"\"other\", " + tag, 304}, {"*", 304},
      {"\"other\"", 200}, {"W/\"other\"", 200}, {"garbage", 200},           {tag.substr(1), 200},
  };
  for (const auto& c : cases) {
    for (const char* method : {"GET", "HEAD"}) {
      auto got = Get(path, {"If-None-Match: " + c.if_none_match}, method);
      EXPECT_EQ(got.status, c.want) << method << " " << c.if_none_match;
      // A 304 has no body but repeats the tag and the caching rule, so the stored copy stays under
      // the same terms.
      if (c.want == 304) {
        EXPECT_TRUE(got.body.empty());
        EXPECT_EQ(got.Header("ETag"), tag);
        EXPECT_EQ(got.Header("Cache-Control"), "no-cache");
      }
    }
  }
  // If-Range with the tag keeps the range; with another tag the whole document comes.
  EXPECT_EQ(Get(path, {"Range: bytes=0-3", "If-Range: " + tag}).status, 206);
  EXPECT_EQ(Get(path, {"Range: bytes=0-3", "If-Range: \"other\""}).status, 200);

  // The same bytes give the same tag; other bytes another one, at once.
  writeFile("static/Attacks/Web/SQL Injection.md.html", doc_ + "more");
  auto changed = Get(path, {"If-None-Match: " + tag});
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, doc_ + "more");
  EXPECT_NE(changed.Header("ETag"), tag);
  writeFile("static/Attacks/Web/SQL Injection.md.html", doc_);
  // The file was written anew, yet the old tag returns: it follows from the content and not from
  // the time of writing.
  EXPECT_EQ(Get(path).Header("ETag"), tag);

  // A document straight in the root has no folder in its address.
  EXPECT_EQ(Get("/v1/docs/root.md").body, "<p>root</p>");
  // The older fetch stays as it was: no tag, no revalidation.
  auto post = server_->Post("/v1/files/html",
                            R"({"full_path":"Attacks/Web","file_name":"SQL Injection.md"})");
  EXPECT_EQ(post.body, doc_);
  EXPECT_FALSE(post.HasHeader("ETag"));
  EXPECT_FALSE(post.HasHeader("Cache-Control"));
}

TEST_P(CacheableReadsTest, BadDocumentAddressesAreRefusedOrMissing) {
  struct Case {
    std::string path;
    std::string body_starts;
  };
  // Both kinds of failure answer with HTTP 200 and differ in the envelope: 10001 for an address
  // that is not accepted, 10000 for a well-formed one with no page behind it.
  const std::string refused = R"({"code":10001,"message":"Bind data failed","error":")";
  const std::string missing = R"({"code":10000,"message":"Unknown error","error":")";
  const std::vector<Case> cases = {
      {"/v1/docs/Attacks%2FWeb/SQL%20Injection.md", refused},
      {"/v1/docs/Attacks/Web%2fSQL%20Injection.md", refused},
      {"/v1/docs/..%2f..%2fetc/passwd", refused},
      {"/v1/docs/Attacks/%2e%2e/%2e%2e/%2e%2e/etc/passwd", refused},
      {"/v1/docs/Attacks/Web/SQL%20Injection.md%00", refused},
      {"/v1/docs/.pv", refused},
      {"/v1/docs/Attacks/.x/y.md", refused},
      {"/v1/docs/Attacks/Web/SQL%20Injection.md.html", refused},
      {"/v1/docs/Attacks/Web/nope.md", missing},
      {"/v1/docs/Attacks/Web", missing},
      {"/v1/docs/", refused},
  };
  // Encoded slashes, dot segments, a zero byte, names that start with a dot and the ".html" ending
  // are refused by their form. The last of these has a planted page on disk, so a lookup would
  // have found something.
  for (const auto& c : cases) {
    for (const char* method : {"GET", "HEAD"}) {
      auto r = Get(c.path, {}, method);
      EXPECT_EQ(r.status, 200) << method << " " << c.path;
      // A failure must carry no tag, or a cache could go on confirming it after the document
      // appears.
      EXPECT_FALSE(r.HasHeader("ETag")) << method << " " << c.path;
      // A HEAD answer has no body to compare.
      if (std::string_view(method) == "GET") {
        EXPECT_EQ(r.body.substr(0, c.body_starts.size()), c.body_starts)
            << c.path << ": " << r.body;
      }
    }
  }
}

TEST_P(CacheableReadsTest, OverviewAndFrontEndRevalidate) {
  auto info = Get("/v1/info");
  ASSERT_EQ(info.status, 200);
  const std::string tag = info.Header("ETag");
  EXPECT_TRUE(strongTag(tag)) << tag;
  EXPECT_EQ(info.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(Get("/v1/info", {"If-None-Match: " + tag}).status, 304);
  auto head = Get("/v1/info", {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("ETag"), tag);
  EXPECT_TRUE(head.body.empty());
  // HEAD revalidates just as GET does.
  EXPECT_EQ(Get("/v1/info", {"If-None-Match: " + tag}, "HEAD").status, 304);
  // A guest visit changes the count, so the answer and its tag.
  (void)server_->Post("/v1/auth/login/guest", "");
  auto after = Get("/v1/info", {"If-None-Match: " + tag});
  EXPECT_EQ(after.status, 200);
  EXPECT_NE(after.Header("ETag"), tag);
  // A change on disk shows at once.
  writeFile("static/Defenses/new.md", "x");
  // Asks with the tag taken after the visit, so the new file is the only change that can explain a
  // full answer.
  auto changed = Get("/v1/info", {"If-None-Match: " + after.Header("ETag")});
  EXPECT_EQ(changed.status, 200);
  EXPECT_NE(changed.body.find("\"new.md\""), std::string::npos);

  // A real file, then two addresses that name no file in the tree. Those must still answer 200
  // with a tag of their own, so that the front-end can handle its routes itself.
  for (const char* path : {"/v1/web/app.js", "/v1/web/", "/v1/web/route/deep"}) {
    auto web = Get(path);
    ASSERT_EQ(web.status, 200) << path;
    const std::string web_tag = web.Header("ETag");
    EXPECT_TRUE(strongTag(web_tag)) << path;
    EXPECT_EQ(Get(path, {"If-None-Match: " + web_tag}).status, 304) << path;
  }
}

// Compression chosen by Accept-Encoding: the decoded body is the plain one, the tag
// names the coding, small answers and ranges go out as they are.
TEST_P(CacheableReadsTest, CompressedAnswers) {
  using serverkit::http::Coding;
  // 4013 bytes, well over the limit for compression.
  writeFile("assets/web/v1/big.js", "const x = 1;\n" + std::string(4000, ';'));
  // An overview past the 1 KiB below which nothing is compressed.
  for (int i = 0; i < 30; ++i) writeFile("static/Defenses/doc-" + std::to_string(i) + ".md", "x");
  struct Case {
    std::string accept;
    Coding want;
  };
  // The higher quality wins, brotli wins a tie, and q=0 rules a coding out. Unknown names and
  // qualities that are out of range or not numbers count as not offered, which leaves the plain
  // answer.
  const std::vector<Case> cases = {
      {"", Coding::kIdentity},
      {"br", Coding::kBrotli},
      {"gzip", Coding::kGzip},
      {"gzip, deflate, br", Coding::kBrotli},
      {"gzip;q=0.9, br;q=0.5", Coding::kGzip},
      {"br;q=0, gzip", Coding::kGzip},
      {"identity", Coding::kIdentity},
      {"*;q=0", Coding::kIdentity},
      {"*", Coding::kBrotli},
      {"compress, x-unknown;q=1", Coding::kIdentity},
      {"gzip;q=2, br;q=abc", Coding::kIdentity},
  };
  for (const char* path :
       {"/v1/info", "/v1/docs/Attacks/Web/SQL%20Injection.md", "/v1/web/big.js"}) {
    const auto plain = Get(path);
    ASSERT_EQ(plain.status, 200) << path;
    // Expected on the plain answer too: a shared cache that stored it must know that other clients
    // may get another form.
    EXPECT_EQ(plain.Header("Vary"), "Accept-Encoding") << path;
    for (const auto& c : cases) {
      std::vector<std::string> h;
      if (!c.accept.empty()) h.push_back("Accept-Encoding: " + c.accept);
      const auto r = Get(path, h);
      const std::string label = std::string(path) + " / " + c.accept;
      ASSERT_EQ(r.status, 200) << label;
      EXPECT_EQ(r.Header("Content-Encoding"), serverkit::http::CodingName(c.want)) << label;
      EXPECT_EQ(serverkit::testing::Decode(c.want, r.body), plain.body) << label;
      EXPECT_EQ(r.Header("Vary"), "Accept-Encoding") << label;
      const std::string tag = r.Header("ETag");
      // A compressed answer's tag ends in the coding's name inside the closing quote, such as -br"
      // for brotli. The plain answer must have the very tag that a request without Accept-Encoding
      // got.
      const std::string suffix =
          c.want == Coding::kIdentity
              ? plain.Header("ETag")
              : "-" + std::string(serverkit::http::CodingName(c.want)) + "\"";
      EXPECT_TRUE(tag.ends_with(suffix)) << label << ": " << tag;
      // Each coding revalidates its own tag.
      h.push_back("If-None-Match: " + tag);
      const auto again = Get(path, h);
      EXPECT_EQ(again.status, 304) << label;
      EXPECT_EQ(again.Header("ETag"), tag) << label;
      EXPECT_EQ(again.Header("Vary"), "Accept-Encoding") << label;
    }
    // The brotli tag does not match a gzip answer.
    const auto br = Get(path, {"Accept-Encoding: br"});
    // The two forms are different bytes, so a tag for one must not confirm a stored copy of the
    // other.
    EXPECT_EQ(Get(path, {"Accept-Encoding: gzip", "If-None-Match: " + br.Header("ETag")}).status,
              200)
        << path;
  }
  // A range is of the plain bytes; small files go out as they are.
  auto range =
      Get("/v1/docs/Attacks/Web/SQL%20Injection.md", {"Accept-Encoding: br", "Range: bytes=0-3"});
  EXPECT_EQ(range.status, 206);
  // Both ends of the range count, so bytes 0 to 3 are 4 bytes, cut from the plain page and not
  // from its compressed form.
  EXPECT_EQ(range.body, doc_.substr(0, 4));
  EXPECT_FALSE(range.HasHeader("Content-Encoding"));
  auto small = Get("/v1/web/app.js", {"Accept-Encoding: br"});
  EXPECT_FALSE(small.HasHeader("Content-Encoding"));
  // This file is 19 bytes and goes out plain whatever the client accepts, so there is nothing for
  // a cache to tell apart.
  EXPECT_FALSE(small.HasHeader("Vary"));
  // A document changed on disk is compressed again at once.
  writeFile("static/Attacks/Web/SQL Injection.md.html", doc_ + "changed");
  auto fresh = Get("/v1/docs/Attacks/Web/SQL%20Injection.md", {"Accept-Encoding: gzip"});
  // The same address was compressed in the loop above, so an old compressed copy would show up
  // here as the former text.
  EXPECT_EQ(serverkit::testing::Decode(Coding::kGzip, fresh.body), doc_ + "changed");
}

// Runs every case over three transports; the name function puts the protocol into the test's name.
INSTANTIATE_TEST_SUITE_P(Protocols, CacheableReadsTest,
                         ::testing::Values(Transport::kHttp1, Transport::kHttps1,
                                           Transport::kHttp2),
                         [](const auto& info) { return mkbtest::TransportName(info.param); });

}  // namespace
