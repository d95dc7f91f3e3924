// The library overview and the document and administrator endpoints, through the real
// server on a temporary library, over HTTP/1.1 and HTTP/2.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "harness.h"
#include "model/ordered_file.h"
#include "routes/routes.h"
#include "server/prepare.h"
#include "serverkit/auth/jwt.h"
#include "serverkit/auth/salt.h"
#include "serverkit/testing/temp_work_dir.h"
#include "service/library/pv.h"
#include "utils/files.h"
#include "utils/flags/settings.h"

namespace {

namespace fs = std::filesystem;
using marrow::model::OrderedItem;
using mkbtest::HttpResult;
using mkbtest::Transport;

// Checks the library overview, document fetching and the administrator's mkdir, delete and order
// routes by comparing answers, mostly as whole strings, with JSON put together here. The helpers
// write files straight into the library, a request acts on them through the server, and the files
// or the answer are then read back. Expected tree nodes take their times from the disk, so they
// have to be built after the last change to the tree. The token salt, the administrator's name and
// password and the depth limit are process-wide; SetUp sets them before the server starts.
std::string envelope(int code, std::string_view message, std::string_view error) {
  // The texts are joined in without JSON escaping, so a caller whose message holds quotes must
  // pass them already escaped, as the "outside the content root" cases do.
  std::string out = "{\"code\":" + std::to_string(code) + ",\"message\":\"";
  out.append(message).append("\",\"error\":\"").append(error).append("\",\"data\":null}");
  return out;
}
const std::string kOk = envelope(0, "Success", "");

// The stream is a temporary, so the file is flushed and closed when the statement ends and a
// request sent next sees all of it. A missing parent directory is not created, and the failure is
// silent.
void writeFile(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}
// A file that cannot be opened reads as an empty string and not as an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// No value and an empty vector are different inputs here: the first means an absent list, the
// second a list with nothing in it, and deleting a directory depends on which one it holds.
void writeOrders(const std::string& dir, const std::optional<std::vector<OrderedItem>>& items) {
  writeFile(dir + "/.ordered", marrow::model::EncodeOrderedFile(items));
}
std::optional<std::vector<OrderedItem>> readOrders(const std::string& dir) {
  return marrow::model::DecodeOrderedFile(readFile(dir + "/.ordered")).value();
}

// The JSON the overview gives for one entry, from its status on disk.
std::string times(const std::string& path) {
  // lstat describes a symbolic link itself and not its target, which is what the expected node for
  // a link needs.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  auto [c, m] = marrow::utils::FileTime(st);
  return ",\"created_at\":" + std::to_string(c) + ",\"modified_at\":" + std::to_string(m);
}
// The name is the last component of the path, put in unescaped. The order is given by the caller,
// not read from the ordering file, so a test states the rank it expects.
std::string fileNode(const std::string& path, int order) {
  return "{\"name\":\"" + fs::path(path).filename().string() +
         "\",\"order\":" + std::to_string(order) + times(path) + "}";
}
// files and dirs are nodes already joined with commas, or empty. The keys must stay in this order
// because the answer is compared as text.
std::string dirNode(const std::string& path, int order, const std::string& files,
                    const std::string& dirs) {
  return "{\"name\":\"" + fs::path(path).filename().string() + "\",\"files\":[" + files +
         "],\"dirs\":[" + dirs + "],\"order\":" + std::to_string(order) + times(path) + "}";
}

class LibraryTest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    // The salt belongs to the process and the tests of this suite share one, so the salt of the
    // previous test is cleared before a new one is set.
    serverkit::auth::ResetJwtSaltForTest();
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(serverkit::auth::SetJwtSalt("library-test-salt-0123456789abcdef"));
    marrow::utils::flags::AdminUsername = "admin";
    marrow::utils::flags::AdminPassword = "library-pass";
    marrow::utils::flags::DirDepth = 10;
    ASSERT_TRUE(marrow::server::initDir());
    ::testing::internal::GetCapturedStdout();
    server_ = std::make_unique<mkbtest::TestServer>(marrow::routes::getRoutes, GetParam());
    // Holds the bearer value without the header's name, unlike the harness's AdminAuthorization,
    // so requests put "Authorization: " in front of it.
    admin_ = serverkit::auth::NewAdminJwt("admin", std::chrono::hours(1))->StringWithBearerPrefix();
  }
  void TearDown() override {
    // The server is stopped first, so no handler is reading the depth limit while it is put back.
    // MakeDirectories lowers it to 2.
    server_.reset();
    marrow::utils::flags::DirDepth = 10;
  }

  // Headers come before the content type here, the reverse of the harness's Post, because these
  // tests set headers more often.
  HttpResult Post(std::string_view path, std::string body, std::vector<std::string> headers = {},
                  std::string_view content_type = "application/json") {
    return server_->Post(path, std::move(body), content_type, std::move(headers));
  }
  // An administrator request with a JSON FileParams body.
  HttpResult Admin(std::string_view path, std::string_view full_path,
                   std::string_view file_name = "") {
    // Both names are placed in the JSON text unescaped, so they must not contain quotes or
    // backslashes. Names that need other bytes are sent as forms instead.
    return Post(path,
                R"({"full_path":")" + std::string(full_path) + R"(","file_name":")" +
                    std::string(file_name) + "\"}",
                {"Authorization: " + admin_});
  }
  std::string Info() { return server_->Fetch("/v1/info").body; }

  serverkit::testing::TempWorkDir dir_;
  std::unique_ptr<mkbtest::TestServer> server_;
  std::string admin_;
};

TEST_P(LibraryTest, FreshLibraryOverview) {
  // The page view counter is shared by the whole process, so its current value is read instead of
  // assuming 0. The root node has an empty name and zero times, while the two categories carry
  // their real ones.
  const std::string want = R"({"code":0,"message":"Success","error":"","data":{"dirs":)" +
                           std::string(R"({"name":"","files":[],"dirs":[)") +
                           dirNode("static/Attacks", 0, "", "") + "," +
                           dirNode("static/Defenses", 0, "", "") +
                           R"(],"order":0,"created_at":0,"modified_at":0},)" +
                           R"("limits":{"dir_depth":10,"filename_max_length":127},)" +
                           R"("counts":{"Attacks":0,"Defenses":0,"PV":)" +
                           std::to_string(marrow::service::PV.load()) + "}}}";
  EXPECT_EQ(Info(), want);
}

TEST_P(LibraryTest, RichTreeOverview) {
  const std::string a = "static/Attacks";
  for (const char* name : {"a.md", "a.md.html", "Intro.md", "Intro.md.html", "introduction.md",
                           "B.md", ".hidden.md"}) {
    writeFile(a + "/" + name, "# x\n");
  }
  fs::create_directory(a + "/sub");
  writeFile(a + "/sub/x.md", "x");
  writeOrders(a + "/sub", std::vector<OrderedItem>{{"x.md", 1}});
  fs::create_directory(a + "/.private");
  writeFile(a + "/.private/y.md", "y");
  // The target is relative to the link's own directory, so it leads to static/Defenses. The
  // overview is expected to list the link as a file and not to descend into it.
  fs::create_directory_symlink("../Defenses", a + "/link");
  // a.md appears twice, with 2 and 9, and the expected node has order 2: the first entry counts.
  writeOrders(a, std::vector<OrderedItem>{{"sub", 1}, {"a.md", 2}, {"B.md", 3}, {"a.md", 9}});
  writeFile("static/Defenses/d.md", "d");
  writeFile("static/Defenses/.ordered", "{not json");  // ranks 0, no failure
  writeFile("static/root.md", "r");

  // Files come in byte order of their names, capitals first, and not by rank: B.md has 3 and still
  // stands before a.md with 2. The .html companions and the names starting with a dot are left
  // out, and files without an entry get 0.
  const std::string attacks =
      dirNode(a, 0,
              fileNode(a + "/B.md", 3) + "," + fileNode(a + "/Intro.md", 0) + "," +
                  fileNode(a + "/a.md", 2) + "," + fileNode(a + "/introduction.md", 0) + "," +
                  fileNode(a + "/link", 0),
              dirNode(a + "/sub", 1, fileNode(a + "/sub/x.md", 1), ""));
  const std::string defenses =
      dirNode("static/Defenses", 0, fileNode("static/Defenses/d.md", 0), "");
  const std::string want =
      R"({"code":0,"message":"Success","error":"","data":{"dirs":{"name":"","files":[)" +
      fileNode("static/root.md", 0) + R"(],"dirs":[)" + attacks + "," + defenses +
      R"(],"order":0,"created_at":0,"modified_at":0},)" +
      R"("limits":{"dir_depth":10,"filename_max_length":127},)" +
      R"("counts":{"Attacks":4,"Defenses":1,"PV":)" + std::to_string(marrow::service::PV.load()) +
      R"(,"root.md":1}}})";
  // Attacks counts B.md, a.md, link and sub/x.md; names beginning with "Intro" or
  // "intro" do not count.
  EXPECT_EQ(Info(), want);
}

TEST_P(LibraryTest, OverviewFailureIsAnErrorEnvelope) {
  fs::remove_all("static");
  EXPECT_EQ(Info(), envelope(10000, "Unknown error", "stat static: no such file or directory"));
}

TEST_P(LibraryTest, DocumentFetchAndDownload) {
  writeFile("static/Attacks/intro.md", "# Intro\n");
  // The rendered page lies beside its source under the same name with .html added. The request
  // names intro.md, and the html route answers with this file.
  writeFile("static/Attacks/intro.md.html", "<h1 id=\"intro\">Intro</h1>\n");

  auto html = Post("/v1/files/html", R"({"full_path":"Attacks","file_name":"intro.md"})");
  EXPECT_EQ(html.status, 200);
  EXPECT_EQ(html.body, "<h1 id=\"intro\">Intro</h1>\n");
  EXPECT_EQ(html.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(html.Header("Accept-Ranges"), "bytes");
  EXPECT_FALSE(html.Header("Last-Modified").empty());

  // The form spells the same two fields FullPath and FileName, where the JSON body has full_path
  // and file_name.
  auto form = Post("/v1/files/html", "FullPath=Attacks&FileName=intro.md", {},
                   "application/x-www-form-urlencoded");
  EXPECT_EQ(form.body, html.body);
  // Other keys bind nothing, and the empty entry is the content root itself.
  auto wrong_keys = Post("/v1/files/html", "full_path=Attacks&file_name=intro.md", {},
                         "application/x-www-form-urlencoded");
  EXPECT_EQ(wrong_keys.body,
            envelope(10001, "Bind data failed", "path \\\"\\\" is outside the content root"));

  // Bytes 0-3 are inclusive, so four bytes come back: "<h1 ". The date in 2100 is later than the
  // file's, yet the answer is the part asked for and not 304.
  auto range = Post("/v1/files/html", R"({"full_path":"Attacks","file_name":"intro.md"})",
                    {"Range: bytes=0-3", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT"});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "<h1 ");

  EXPECT_EQ(Post("/v1/files/html", "").body, envelope(10001, "Bind data failed", "EOF"));
  // The error names nope.md.html, the file the route looks for, and not the name in the request.
  EXPECT_EQ(Post("/v1/files/html", R"({"full_path":"Attacks","file_name":"nope.md"})").body,
            envelope(10000, "Unknown error",
                     "stat static/Attacks/nope.md.html: no such file or directory"));

  auto source = Admin("/v1/admin/download", "Attacks", "intro.md");
  EXPECT_EQ(source.status, 200);
  EXPECT_EQ(source.body, "# Intro\n");
  EXPECT_FALSE(source.HasHeader("Content-Disposition"));
  // The source of a document is only for the administrator.
  EXPECT_EQ(Post("/v1/admin/download", R"({"full_path":"Attacks","file_name":"intro.md"})").status,
            401);
}

TEST_P(LibraryTest, MakeDirectories) {
  EXPECT_EQ(Admin("/v1/admin/mkdir", "Attacks/new").body, kOk);
  EXPECT_EQ(readFile("static/Attacks/new/.ordered"), R"({"orders":null})");
  // Besides making the directory with an absent list of its own, mkdir enters it in the parent's
  // list, here as the first entry with rank 1.
  EXPECT_EQ(readOrders("static/Attacks"), (std::vector<OrderedItem>{{"new", 1}}));

  // Attacks/a/b counts as three levels, Attacks included, so a limit of 2 refuses it. The check
  // below shows that the refusal comes before the intermediate directory a is made.
  marrow::utils::flags::DirDepth = 2;
  EXPECT_EQ(Admin("/v1/admin/mkdir", "Attacks/a/b").body,
            envelope(10004, "Directory too deep, can't be created",
                     "unable to create the 3-level deep directory, the maximum supported is 2 "
                     "levels"));
  EXPECT_FALSE(fs::exists("static/Attacks/a"));

  // A name that is not UTF-8 could be listed only mended, and never asked for again.
  EXPECT_EQ(Post("/v1/admin/mkdir", "FullPath=Attacks/caf%E9", {"Authorization: " + admin_},
                 "application/x-www-form-urlencoded")
                .body,
            envelope(10001, "Bind data failed", R"(path \"Attacks/caf\\xe9\" is not valid UTF-8)"));
  // %C3%A9 is the two-byte UTF-8 form of é, while the lone byte %E9 above is an incomplete
  // sequence. At two levels the path also just fits the limit, which is still 2.
  EXPECT_EQ(Post("/v1/admin/mkdir", "FullPath=Attacks/caf%C3%A9", {"Authorization: " + admin_},
                 "application/x-www-form-urlencoded")
                .body,
            kOk);
  EXPECT_EQ(std::distance(fs::directory_iterator("static/Attacks"), fs::directory_iterator()), 3)
      << "the .ordered file, new and café";
}

TEST_P(LibraryTest, DeleteDocumentsAndDirectories) {
  const std::string a = "static/Attacks";
  for (const char* name : {"x.md", "x.md.html", "y.md", "y.md.html"}) writeFile(a + "/" + name, "");
  fs::create_directory(a + "/full");
  // full gets an empty list and empty gets none. The file left-over.md is put into the latter to
  // show that its content goes with it.
  writeOrders(a + "/full", std::vector<OrderedItem>{});
  fs::create_directory(a + "/empty");
  writeOrders(a + "/empty", std::nullopt);
  writeFile(a + "/empty/left-over.md", "");
  writeOrders(a, std::vector<OrderedItem>{{"x.md", 1}, {"full", 2}, {"empty", 3}, {"y.md", 4}});

  EXPECT_EQ(Admin("/v1/admin/delete", "Attacks", "x.md").body, kOk);
  EXPECT_FALSE(fs::exists(a + "/x.md"));
  EXPECT_FALSE(fs::exists(a + "/x.md.html"));
  // The remaining entries close the gap: full goes from 2 to 1, empty from 3 to 2 and y.md from 4
  // to 3. The rendered companion was removed along with the source.
  EXPECT_EQ(readOrders(a), (std::vector<OrderedItem>{{"full", 1}, {"empty", 2}, {"y.md", 3}}));
  EXPECT_EQ(
      Admin("/v1/admin/delete", "Attacks", "x.md").body,
      envelope(10000, "Unknown error", "remove static/Attacks/x.md: no such file or directory"));

  // A list, even an empty one, keeps the directory.
  EXPECT_EQ(Admin("/v1/admin/delete", "Attacks", "full").body,
            envelope(10000, "Unknown error", "remove static/Attacks/full: directory not empty"));
  EXPECT_TRUE(fs::exists(a + "/full/.ordered"));
  // An absent list lets it go with what is in it.
  EXPECT_EQ(Admin("/v1/admin/delete", "Attacks", "empty").body, kOk);
  EXPECT_FALSE(fs::exists(a + "/empty"));
  // full is still listed with rank 1, so the refused deletion above changed neither the directory
  // nor its entry.
  EXPECT_EQ(readOrders(a), (std::vector<OrderedItem>{{"full", 1}, {"y.md", 2}}));

  // The root and anything outside it are refused before anything happens.
  EXPECT_EQ(Admin("/v1/admin/delete", "", "").body,
            envelope(10001, "Bind data failed", "path \\\"\\\" is outside the content root"));
  EXPECT_EQ(Admin("/v1/admin/delete", "../..", "x").body,
            envelope(10001, "Bind data failed", "path \\\"../..\\\" is outside the content root"));

  // A category with an absent list goes, and the root's missing ordering file fails.
  const auto deleted = Admin("/v1/admin/delete", "", "Defenses").body;
  // Only the start is compared, which leaves the wording of the file error open. The directory is
  // gone all the same: the removal is not undone when saving the order fails.
  EXPECT_TRUE(deleted.starts_with(R"({"code":10003,"message":"Save file failed","error":")"))
      << deleted;
  EXPECT_FALSE(fs::exists("static/Defenses"));
}

TEST_P(LibraryTest, ChangeOrder) {
  const std::string a = "static/Attacks";
  writeOrders(a, std::vector<OrderedItem>{{"p.md", 1}, {"q.md", 2}, {"r.md", 3}});
  // Raising the first entry and naming one that is not listed both succeed and change nothing.
  EXPECT_EQ(Admin("/v1/admin/order/increase", "Attacks", "p.md").body, kOk);
  EXPECT_EQ(Admin("/v1/admin/order/increase", "Attacks", "unknown.md").body, kOk);
  EXPECT_EQ(readOrders(a), (std::vector<OrderedItem>{{"p.md", 1}, {"q.md", 2}, {"r.md", 3}}));
  EXPECT_EQ(Admin("/v1/admin/order/increase", "Attacks", "r.md").body, kOk);
  // Increase moves an entry towards the front, so its number falls: r.md goes from 3 to 2 and
  // q.md, which held 2, takes 3. The entries keep their places in the file; the ranks alone are
  // exchanged.
  EXPECT_EQ(readOrders(a), (std::vector<OrderedItem>{{"p.md", 1}, {"q.md", 3}, {"r.md", 2}}));
  EXPECT_EQ(Admin("/v1/admin/order/decrease", "Attacks", "p.md").body, kOk);
  // The neighbour is found by rank and not by place in the list: p.md goes from 1 to 2 and changes
  // with r.md, which held 2, although q.md stands next to it in the file.
  EXPECT_EQ(readOrders(a), (std::vector<OrderedItem>{{"p.md", 2}, {"q.md", 3}, {"r.md", 1}}));

  fs::remove(a + "/.ordered");
  const auto missing = Admin("/v1/admin/order/decrease", "Attacks", "p.md").body;
  EXPECT_TRUE(missing.starts_with(R"({"code":10005,"message":"Change file order failed",)"))
      << missing;
  EXPECT_EQ(Admin("/v1/admin/order/decrease", "../x", "p.md").body,
            envelope(10001, "Bind data failed", "path \\\"../x\\\" is outside the content root"));

  // The guard runs twice on this group and answers once.
  const std::string guest =
      serverkit::auth::NewJwt("guest", std::chrono::hours(1))->StringWithBearerPrefix();
  // The guest's token is well formed and signed with the same salt, so it is refused for not being
  // the administrator's. Comparing the whole body shows that a single envelope was written.
  auto refused = Post("/v1/admin/order/increase", R"({"full_path":"Attacks","file_name":"r.md"})",
                      {"Authorization: " + guest});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"code":10001,"message":"Unauthorized","error":"","data":null})");
}

// Each test runs once per transport, and the transport's name becomes the end of the test's name,
// so a failure shows which protocol it happened on.
INSTANTIATE_TEST_SUITE_P(Protocols, LibraryTest,
                         ::testing::Values(Transport::kHttp1, Transport::kHttp2),
                         [](const auto& info) { return mkbtest::TransportName(info.param); });

}  // namespace
