// Symbolic links inside the library, on every endpoint that takes a path: links whose
// target stays inside the content root work, relative or absolute; links that lead out
// of it are refused, for reads with the usual not-found answer and for writes with the
// usual bind error, and nothing outside is ever read, created, changed or removed.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "harness.h"
#include "model/ordered_file.h"
#include "routes/routes.h"
#include "server/prepare.h"
#include "serverkit/auth/jwt.h"
#include "serverkit/auth/salt.h"
#include "serverkit/testing/temp_work_dir.h"
#include "utils/flags/settings.h"

namespace {

namespace fs = std::filesystem;
using mkbtest::HttpResult;

// Planted in the outside documents. The read tests compare whole bodies, so an answer that carried
// this text would fail the comparison.
constexpr std::string_view kSecret = "SECRET-OUTSIDE-THE-LIBRARY";
// Gives secret.md a rank outside, so an order change that got through a link would find an entry
// to work on.
constexpr std::string_view kOutsideOrders = R"({"orders":[{"file_name":"secret.md","order":1}]})";

// The stream is a temporary, closed at the end of the statement, so the bytes are on disk before
// the next line runs. It replaces an existing file but creates no directories, and a failed open
// goes unreported.
void writeFile(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}
// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry below dir with its content (files) or "/" (directories), links not
// followed: a snapshot that shows any change made outside.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  // Sorted by path, so two snapshots compare equal whatever order the file system lists the
  // entries in.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string p = e.path().string();
    out[p] = e.is_directory() ? "/" : readFile(p);
  }
  return out;
}

// Builds a library under static/ and a sibling directory outside/ in a temporary working
// directory, then links the two in every way the tests need. The paths are relative, so dir_ has
// to stand before anything touches the disk; being declared first, it is also destroyed last.
// TearDown holds each test to the rule that outside/ stays as it was.
class LinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The salt is shared by the whole process. It is cleared and set again here, before the token
    // below is signed.
    serverkit::auth::ResetJwtSaltForTest();
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(serverkit::auth::SetJwtSalt("links-test-salt-0123456789abcdef"));
    marrow::utils::flags::AdminUsername = "admin";
    marrow::utils::flags::AdminPassword = "links-pass";
    marrow::utils::flags::DirDepth = 10;
    // Has to come before the files below: they are written straight into static/Attacks and
    // static/Defenses, which nothing else in SetUp creates.
    ASSERT_TRUE(marrow::server::initDir());
    ::testing::internal::GetCapturedStdout();

    // Beside the library: what an escaping link would reach.
    fs::create_directories("outside/sub");
    writeFile("outside/secret.md", kSecret);
    // The HTML route opens the document's name with .html added, while the download opens the name
    // itself, so each needs its own target outside.
    writeFile("outside/secret.md.html", kSecret);
    writeFile("outside/.ordered", kOutsideOrders);
    writeFile("outside/sub/.ordered", R"({"orders":null})");
    // Inside: a real document in Defenses and links to it from Attacks.
    const std::string abs = dir_.Path().string();
    writeFile("static/Defenses/real.md", "# Real\n");
    writeFile("static/Defenses/real.md.html", "<h1>Real</h1>\n");
    writeFile("static/Defenses/.ordered", R"({"orders":[{"file_name":"real.md","order":1}]})");
    // A relative target counts from the directory that holds the link:
    // static/Attacks/../Defenses/real.md is static/Defenses/real.md. From the same place,
    // ../../outside climbs past static/ and leaves the library.
    fs::create_symlink("../Defenses/real.md", "static/Attacks/in.md");
    fs::create_symlink("../Defenses/real.md.html", "static/Attacks/in.md.html");
    // There is no abs.md beside it: the HTML route is expected to work from the .html file alone.
    fs::create_symlink(abs + "/static/Defenses/real.md.html", "static/Attacks/abs.md.html");
    fs::create_directory_symlink("../Defenses", "static/Attacks/indir");
    // Leading out, as files and as directories, relative and absolute.
    fs::create_symlink("../../outside/secret.md", "static/Attacks/out.md");
    fs::create_symlink("../../outside/secret.md.html", "static/Attacks/out.md.html");
    fs::create_symlink(abs + "/outside/secret.md.html", "static/Attacks/absout.md.html");
    fs::create_directory_symlink("../../outside", "static/Attacks/outdir");
    fs::create_directory_symlink(abs + "/outside", "static/Attacks/absoutdir");
    // A library directory whose ordering file is a link out.
    fs::create_directories("static/Attacks/linked");
    // The directory itself lies inside the library, so a check of the directory's path alone would
    // pass it; only following its .ordered shows the way out.
    fs::create_symlink("../../../outside/.ordered", "static/Attacks/linked/.ordered");
    // Taken once outside/ is complete and before the server exists, so whatever differs later was
    // done during the test.
    outside_ = snapshot("outside");

    server_ = std::make_unique<mkbtest::TestServer>(marrow::routes::getRoutes);
    admin_ = "Authorization: " +
             serverkit::auth::NewAdminJwt("admin", std::chrono::hours(1))->StringWithBearerPrefix();
  }
  void TearDown() override {
    // The server goes first, so the comparison below is made when it can no longer write.
    server_.reset();
    EXPECT_EQ(snapshot("outside"), outside_) << "something outside the library changed";
  }

  // The arguments are pasted into the JSON unescaped, so they must hold no quotes or backslashes.
  // A route that needs only full_path still gets an empty file_name.
  HttpResult Json(std::string_view path, std::string_view full_path,
                  std::string_view file_name = "") {
    return server_->Post(path,
                         R"({"full_path":")" + std::string(full_path) + R"(","file_name":")" +
                             std::string(file_name) + "\"}",
                         "application/json", {admin_});
  }
  // The line break before the closing boundary belongs to the boundary, not to the file, so the
  // stored document is exactly "# Up" with no newline.
  HttpResult Upload(std::string_view full_path, std::string_view name) {
    const std::string b = "b0undary";
    const std::string body = "--" + b +
                             "\r\nContent-Disposition: form-data; name=\"full_path\"\r\n\r\n" +
                             std::string(full_path) + "\r\n--" + b +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                             std::string(name) + "\"\r\n\r\n# Up\r\n--" + b + "--\r\n";
    return server_->Post("/v1/admin/upload", body, "multipart/form-data; boundary=" + b, {admin_});
  }

  serverkit::testing::TempWorkDir dir_;
  std::map<std::string, std::string> outside_;
  std::unique_ptr<mkbtest::TestServer> server_;
  std::string admin_;
};

// The path here is the one from the request, without static/. The backslashes are part of the
// expected bytes: the quotes around the path are escaped inside the JSON string.
std::string refused(std::string_view path) {
  return R"({"code":10001,"message":"Bind data failed","error":"path \")" + std::string(path) +
         R"(\" is outside the content root","data":null})";
}
// Takes the path on disk, with static/ and, for the HTML route, the added .html. It is the answer
// for a file that does not exist, so a refused read does not reveal that the target is there.
std::string missing(std::string_view disk_path) {
  return R"({"code":10000,"message":"Unknown error","error":"stat )" + std::string(disk_path) +
         R"(: no such file or directory","data":null})";
}

TEST_F(LinksTest, ReadsFollowLinksInsideOnly) {
  // For Attacks and in.md, the HTML route opens static/Attacks/in.md.html and follows it to
  // real.md.html, while the download follows in.md to real.md. The indir and outdir rows put the
  // link in the directory part instead of the last name.
  const struct {
    std::string route, full_path, file_name, want;
  } cases[] = {
      {"/v1/files/html", "Attacks", "in.md", "<h1>Real</h1>\n"},
      {"/v1/files/html", "Attacks", "abs.md", "<h1>Real</h1>\n"},
      {"/v1/files/html", "Attacks/indir", "real.md", "<h1>Real</h1>\n"},
      {"/v1/admin/download", "Attacks", "in.md", "# Real\n"},
      {"/v1/files/html", "Attacks", "out.md", missing("static/Attacks/out.md.html")},
      {"/v1/files/html", "Attacks", "absout.md", missing("static/Attacks/absout.md.html")},
      {"/v1/files/html", "Attacks/outdir", "secret.md",
       missing("static/Attacks/outdir/secret.md.html")},
      {"/v1/files/html", "Attacks/absoutdir", "secret.md",
       missing("static/Attacks/absoutdir/secret.md.html")},
      {"/v1/admin/download", "Attacks", "out.md", missing("static/Attacks/out.md")},
      {"/v1/admin/download", "Attacks/outdir", "secret.md",
       missing("static/Attacks/outdir/secret.md")},
  };
  for (const auto& c : cases) {
    const HttpResult r = Json(c.route, c.full_path, c.file_name);
    EXPECT_EQ(r.body, c.want) << c.route << " " << c.full_path << " " << c.file_name;
  }
  // The overview still lists every link as a document, wherever it leads.
  const std::string info = server_->Fetch("/v1/info").body;
  // The quotes belong to the search: without them, out.md would also be found inside
  // absout.md.html.
  for (const char* name : {"\"in.md\"", "\"indir\"", "\"outdir\"", "\"out.md\""}) {
    EXPECT_NE(info.find(name), std::string::npos) << name;
  }
}

// The steps build on each other: the order change and the delete both need the document uploaded
// before them. Results are checked under static/Defenses, the real directory behind indir.
TEST_F(LinksTest, WritesThroughLinksInsideWork) {
  // Position 1 is right after the opening brace, so code 0 must be the first field of the answer
  // and not just appear somewhere in it.
  EXPECT_EQ(Json("/v1/admin/mkdir", "Attacks/indir/made").body.find("\"code\":0,"), 1U);
  EXPECT_TRUE(fs::is_directory("static/Defenses/made"));
  EXPECT_EQ(Upload("Attacks/indir", "up.md").body.find("\"code\":0,"), 1U);
  EXPECT_EQ(readFile("static/Defenses/up.md"), "# Up");
  EXPECT_EQ(Json("/v1/admin/order/decrease", "Attacks/indir", "up.md").body.find("\"code\":0,"),
            1U);
  EXPECT_EQ(Json("/v1/admin/delete", "Attacks/indir", "up.md").body.find("\"code\":0,"), 1U);
  EXPECT_FALSE(fs::exists("static/Defenses/up.md"));
  EXPECT_FALSE(fs::exists("static/Defenses/up.md.html"));
}

TEST_F(LinksTest, WritesThroughLinksOutAreRefused) {
  // The path in the refusal depends on the route: mkdir names the directory asked for, an order
  // change names the folder whose ordering it would rewrite, and a delete names folder and file
  // joined. The row for outdir/sub shows that a directory already present outside is refused too.
  const struct {
    std::string route, full_path, file_name, refused_path;
  } cases[] = {
      {"/v1/admin/mkdir", "Attacks/outdir/new", "", "Attacks/outdir/new"},
      {"/v1/admin/mkdir", "Attacks/absoutdir/sub/new", "", "Attacks/absoutdir/sub/new"},
      {"/v1/admin/mkdir", "Attacks/outdir/sub", "", "Attacks/outdir/sub"},
      {"/v1/admin/order/increase", "Attacks/outdir", "secret.md", "Attacks/outdir"},
      {"/v1/admin/order/decrease", "Attacks/absoutdir", "secret.md", "Attacks/absoutdir"},
      {"/v1/admin/delete", "Attacks/outdir", "secret.md", "Attacks/outdir/secret.md"},
      {"/v1/admin/delete", "Attacks/absoutdir", "sub", "Attacks/absoutdir/sub"},
      {"/v1/admin/order/increase", "Attacks/linked", "secret.md", "Attacks/linked"},
      {"/v1/admin/mkdir", "Attacks/linked", "", "Attacks/linked"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Json(c.route, c.full_path, c.file_name).body, refused(c.refused_path))
        << c.route << " " << c.full_path << " " << c.file_name;
  }
  // secret.md exists outside and x.md does not, so both overwriting and creating are tried.
  EXPECT_EQ(Upload("Attacks/outdir", "secret.md").body, refused("Attacks/outdir/secret.md"));
  EXPECT_EQ(Upload("Attacks/absoutdir/sub", "x.md").body, refused("Attacks/absoutdir/sub/x.md"));
  // Here the folder is inside the library and only the last name is a link.
  EXPECT_EQ(Upload("Attacks", "out.md").body.find("\"code\":0,"), 1U)
      << "a link in the document's place is replaced, not written through";
  EXPECT_FALSE(fs::is_symlink("static/Attacks/out.md"));

  // Deleting a link removes the link, never what it points to.
  EXPECT_EQ(Json("/v1/admin/delete", "Attacks", "outdir").body.find("\"code\":0,"), 1U);
  // symlink_status looks at the link itself. Plain exists would follow it, and would also report
  // false for a link left behind with its target gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status("static/Attacks/outdir")));
}

}  // namespace
