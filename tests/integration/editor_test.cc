// Writing in the browser, through the real server: previews that write nothing and
// never wait on the network, saves against the version the writer started from, and
// a clear answer for every bad input.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "harness.h"
#include "model/ordered_file.h"
#include "routes/routes.h"
#include "serverkit/testing/temp_work_dir.h"
#include "service/documents/store.h"
#include "service/markdown/convert.h"

namespace {

namespace fs = std::filesystem;
using marrow::model::OrderedItem;
using mkbtest::HttpResult;

// Reads in binary so that comparisons are byte for byte. A file that can't be opened gives an
// empty string, which still fails a comparison with any text a test saved.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Unwraps the decoder's answer twice: a failed decode and a decode without a list both come back
// as an empty vector, so an empty result alone does not tell the two apart.
std::vector<OrderedItem> orders(const std::string& dir) {
  auto decoded = marrow::model::DecodeOrderedFile(readFile(dir + "/.ordered"));
  return decoded && *decoded ? **decoded : std::vector<OrderedItem>{};
}

// Every value goes in as a JSON string and the serializer does the escaping, so line breaks,
// quotes and even a NUL byte inside a text reach the server as part of valid JSON.
std::string json(std::initializer_list<std::pair<std::string, std::string>> members) {
  boost::json::object o;
  for (const auto& [k, v] : members) o[k] = v;
  return boost::json::serialize(o);
}

// Each test runs against a server and a library of its own, with file paths relative to the work
// directory. dir_ is declared before server_, and members are destroyed in reverse, so the server
// is gone before its directory is.
class EditorTest : public ::testing::Test {
 protected:
  // The library and the converter's options are set before the server starts. A failed
  // PrepareLibrary is a fatal failure, which keeps the test body from running with a null server_.
  void SetUp() override {
    ASSERT_TRUE(mkbtest::PrepareLibrary("editor-test-salt-0123456789abcdef", "editor-pass"));
    // A tweet card would come from here: nothing listens, so a fetch fails at once.
    marrow::service::StoreConverterOptions.oembed_url = "http://127.0.0.1:9/oembed";
    server_ = std::make_unique<mkbtest::TestServer>(marrow::routes::getRoutes,
                                                    mkbtest::Transport::kHttp1);
    admin_ = mkbtest::AdminAuthorization();
  }
  // StoreConverterOptions is shared by the whole process, so it goes back to its defaults here;
  // otherwise later tests would inherit the dead oembed address.
  void TearDown() override { marrow::service::StoreConverterOptions = {}; }

  // Sends a save as the administrator and returns the parsed answer. HTTP status 200 is expected
  // even for a refusal: the outcome is in the body's code, 0 for written and 10007 for a conflict.
  // An empty version says that the document is meant to be new.
  boost::json::object save(const std::string& full_path, const std::string& name,
                           const std::string& text, const std::string& version) {
    auto r = server_->Post(
        "/v1/admin/save",
        json({{"full_path", full_path}, {"file_name", name}, {"text", text}, {"version", version}}),
        "application/json", {admin_});
    EXPECT_EQ(r.status, 200) << r.body;
    return boost::json::parse(r.body).as_object();
  }
  // The version the download's entity tag gives, without its quotes.
  std::string downloadVersion(const std::string& full_path, const std::string& name) {
    // The request offers gzip and br, so the tag has to name the same version as a save does even
    // where the answer may be compressed.
    auto r =
        server_->Post("/v1/admin/download", json({{"full_path", full_path}, {"file_name", name}}),
                      "application/json", {admin_, "Accept-Encoding: gzip, br"});
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string tag = r.Header("ETag");
    EXPECT_GE(tag.size(), 2u) << r.body;
    // A tag of five characters, "abc" with its quotes, gives the three from index 1. The size
    // check matters because size() - 2 on a shorter tag would wrap around to a huge length.
    return tag.size() >= 2 ? tag.substr(1, tag.size() - 2) : tag;
  }

  serverkit::testing::TempWorkDir dir_;
  std::unique_ptr<mkbtest::TestServer> server_;
  std::string admin_;
};

// Both readers use at(), so a missing member throws and fails the test instead of passing for a
// default value.
int64_t code(const boost::json::object& r) { return r.at("code").as_int64(); }
std::string str(const boost::json::object& r, std::string_view key) {
  return std::string(r.at("data").as_object().at(key).as_string());
}

// The steps build on each other: the creation yields v1, the change from v1 yields v2, and the
// conflicts after that rely on v1 being stale and v2 current.
TEST_F(EditorTest, SavesAgainstTheVersionStartedFrom) {
  // A new document: created, converted as an upload converts it, at the top.
  auto made = save("Attacks", "notes.md", "# Notes\n\nFirst.\n", "");
  ASSERT_EQ(code(made), 0) << made;
  EXPECT_TRUE(made.at("data").as_object().at("created").as_bool());
  const std::string v1 = str(made, "version");
  // A writer may start from a save's answer or from a download, so both have to give the same
  // version for the same content.
  EXPECT_EQ(downloadVersion("Attacks", "notes.md"), v1);
  EXPECT_EQ(readFile("static/Attacks/notes.md"), "# Notes\n\nFirst.\n");
  EXPECT_EQ(readFile("static/Attacks/notes.md.html"),
            marrow::service::markdown::ConvertMarkdown("# Notes\n\nFirst.\n").value());
  ASSERT_EQ(save("Attacks", "other.md", "# Other\n", "").at("code").as_int64(), 0);
  // The newer document holds 1 and the older one 2, so it is the number, not the place in the
  // list, that shows new documents going to the top.
  EXPECT_EQ(orders("static/Attacks"), (std::vector<OrderedItem>{{"notes.md", 2}, {"other.md", 1}}));

  // A change from the version loaded: written, and the rank kept.
  auto changed = save("Attacks", "notes.md", "# Notes\n\nSecond.\n", "\"" + v1 + "\"");
  // The version went out in quotes here, as an entity tag carries it, while the last save of this
  // test sends it bare; both forms have to be accepted.
  ASSERT_EQ(code(changed), 0) << changed;
  EXPECT_FALSE(changed.at("data").as_object().at("created").as_bool());
  const std::string v2 = str(changed, "version");
  EXPECT_NE(v2, v1);
  EXPECT_EQ(orders("static/Attacks"), (std::vector<OrderedItem>{{"notes.md", 2}, {"other.md", 1}}));

  // Conflicts: nothing written, the current version told.
  struct Case {
    const char* what;
    std::string name, version;
    // Whether the named document is on disk, which the conflict's answer has to report.
    bool exists;
  };
  // An empty version claims that the name is free and any other claims the content it was taken
  // from. So notes.md with "" conflicts because it exists, and gone.md with v1 conflicts because
  // nothing is there to change.
  for (const Case& c : std::vector<Case>{
           {"a stale version", "notes.md", v1, true},
           {"a forged version", "notes.md", "AAAAAAAAAAAAAAAAAAAAAA", true},
           {"creating a name that exists", "notes.md", "", true},
           {"changing a document that is gone", "gone.md", v1, false},
       }) {
    auto r = save("Attacks", c.name, "# Overwritten\n", c.version);
    EXPECT_EQ(code(r), 10007) << c.what << ": " << r;
    EXPECT_EQ(r.at("message").as_string(), "Version conflict") << c.what;
    EXPECT_FALSE(r.at("error").as_string().empty()) << c.what;
    EXPECT_EQ(r.at("data").as_object().at("exists").as_bool(), c.exists) << c.what;
    // For an existing document the answer names v2, the version a writer would have to start from
    // next; for a missing one it is empty.
    EXPECT_EQ(str(r, "version"), c.exists ? v2 : "") << c.what;
  }
  EXPECT_EQ(readFile("static/Attacks/notes.md"), "# Notes\n\nSecond.\n");
  EXPECT_FALSE(fs::exists("static/Attacks/gone.md"));

  // An edit on disk makes the version loaded before it stale too.
  { std::ofstream("static/Attacks/notes.md", std::ios::binary) << "# Edited on disk\n"; }
  // v2 was current until the file changed behind the server's back, so the version has to follow
  // the file as it stands, not the last save.
  EXPECT_EQ(code(save("Attacks", "notes.md", "# Mine\n", v2)), 10007);
  EXPECT_EQ(readFile("static/Attacks/notes.md"), "# Edited on disk\n");
  // The same text is accepted once it is sent with the version a fresh download gives.
  EXPECT_EQ(code(save("Attacks", "notes.md", "# Mine\n", downloadVersion("Attacks", "notes.md"))),
            0);
}

// Each bad body gets status 200 with code 10001 and an error text; the checks after the loop look
// for traces on disk.
TEST_F(EditorTest, BadSavesGetAClearAnswerAndWriteNothing) {
  // Has to exist before the requests, for the case that uses a folder's name as the file name.
  fs::create_directories("static/Attacks/folder");
  struct Case {
    const char* what;
    std::string body;
    std::string content_type = "application/json";
  };
  // The NUL text is built with its length, 3; from the bare literal it would end at the NUL and be
  // a harmless "a". The form body carries %FF%FE, two bytes that occur nowhere in valid UTF-8.
  const std::vector<Case> cases = {
      {"path outside", json({{"full_path", "../x"}, {"file_name", "a.md"}, {"text", "t"}})},
      {"name with a slash",
       json({{"full_path", "Attacks"}, {"file_name", "a/b.md"}, {"text", "t"}})},
      {"name ..", json({{"full_path", "Attacks"}, {"file_name", ".."}, {"text", "t"}})},
      {"hidden name", json({{"full_path", "Attacks"}, {"file_name", ".hidden.md"}, {"text", "t"}})},
      {"rendered name",
       json({{"full_path", "Attacks"}, {"file_name", "x.md.html"}, {"text", "t"}})},
      {"empty name", json({{"full_path", "Attacks"}, {"file_name", ""}, {"text", "t"}})},
      {"missing folder",
       json({{"full_path", "Attacks/nope"}, {"file_name", "a.md"}, {"text", "t"}})},
      {"a folder's name", json({{"full_path", "Attacks"}, {"file_name", "folder"}, {"text", "t"}})},
      {"NUL in the text",
       json({{"full_path", "Attacks"}, {"file_name", "a.md"}, {"text", std::string("a\0b", 3)}})},
      {"text not UTF-8", "full_path=Attacks&file_name=a.md&text=%FF%FE",
       "application/x-www-form-urlencoded"},
      {"not JSON", "{\"full_path\":", "application/json"},
  };
  for (const Case& c : cases) {
    auto r = server_->Post("/v1/admin/save", c.body, c.content_type, {admin_});
    EXPECT_EQ(r.status, 200) << c.what;
    auto o = boost::json::parse(r.body).as_object();
    EXPECT_EQ(code(o), 10001) << c.what << ": " << r.body;
    EXPECT_FALSE(o.at("error").as_string().empty()) << c.what;
  }
  EXPECT_FALSE(fs::exists("static/Attacks/a.md"));
  EXPECT_FALSE(fs::exists("static/x"));
  EXPECT_TRUE(fs::is_directory("static/Attacks/folder"));
  // An .ordered file may be there as long as it lists nothing.
  EXPECT_FALSE(fs::exists("static/Attacks/.ordered") && !orders("static/Attacks").empty());
  // Without the administrator's token the guard answers.
  EXPECT_EQ(server_->Post("/v1/admin/save", json({{"full_path", "Attacks"}, {"file_name", "a.md"}}))
                .status,
            401);
}

TEST_F(EditorTest, PreviewIsTheStoredHtmlAndWritesNothing) {
  const std::string text =
      "# Title\n\n## Part one\n\nText with **bold**.\n\n![](https://www.youtube.com/watch?v=abc)\n";
  // Paths of everything below the work directory. Comparing the lists from before and after the
  // request shows any file or folder that a preview adds or removes.
  auto entries = [] {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(".")) found.push_back(e.path().string());
    return found;
  };
  const auto before = entries();
  auto r = server_->Post("/v1/admin/preview", json({{"text", text}}), "application/json", {admin_});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  EXPECT_EQ(r.body, marrow::service::markdown::ConvertMarkdown(text).value());
  EXPECT_EQ(entries(), before);

  // A tweet never waits on the network: without a card fetched before, it is a link.
  auto tweet = server_->Post("/v1/admin/preview",
                             json({{"text", "![](https://twitter.com/someone/status/12345)\n"}}),
                             "application/json", {admin_});
  // Both signs are needed: the placeholder's class shows that no card was filled in, and the link
  // that the reader can still reach the tweet.
  EXPECT_NE(tweet.body.find("twitter-enclave-object normal-object placeholder"), std::string::npos)
      << tweet.body;
  EXPECT_NE(tweet.body.find("<a href=\"https://twitter.com/someone/status/12345\">"),
            std::string::npos);

  // (2 << 20) + 1 is 2097153, one byte more than a preview takes. The empty body fails earlier, as
  // it is no JSON at all.
  for (const auto& [what, body] : std::vector<std::pair<std::string, std::string>>{
           {"too long", json({{"text", std::string((2 << 20) + 1, 'x')}})},
           {"NUL", json({{"text", std::string("a\0b", 3)}})},
           {"empty body", ""},
       }) {
    auto bad = server_->Post("/v1/admin/preview", body, "application/json", {admin_});
    auto o = boost::json::parse(bad.body).as_object();
    EXPECT_EQ(code(o), 10001) << what << ": " << bad.body.substr(0, 200);
  }
  // The loop above checks the code alone; this request checks that the message also names the
  // limit.
  auto longer =
      server_->Post("/v1/admin/preview", json({{"text", std::string((2 << 20) + 1, 'x')}}),
                    "application/json", {admin_});
  EXPECT_NE(longer.body.find("longer than the 2097152 bytes a preview takes"), std::string::npos);

  // The editor sends its text as the body itself, which gets the same HTML and the
  // same checks; what JSON would repair is refused.
  auto plain = server_->Post("/v1/admin/preview", text, "text/markdown; charset=utf-8", {admin_});
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, r.body);
  // Offsets count bytes from 0: in "a\0b" the NUL is at 1, and in "ok \xff" the bad byte follows
  // three good ones, at 3.
  for (const auto& [body, says] : std::vector<std::pair<std::string, std::string>>{
           {std::string((2 << 20) + 1, 'x'), "longer than the 2097152 bytes a preview takes"},
           {std::string("a\0b", 3), "text holds a NUL byte at offset 1"},
           {"ok \xff", "text is not valid UTF-8 at offset 3"},
       }) {
    auto bad = server_->Post("/v1/admin/preview", body, "text/markdown", {admin_});
    auto o = boost::json::parse(bad.body).as_object();
    EXPECT_EQ(code(o), 10001) << says;
    EXPECT_NE(bad.body.find(says), std::string::npos) << bad.body.substr(0, 200);
  }
  EXPECT_FALSE(fs::exists("static/Attacks/.ordered") && !orders("static/Attacks").empty());
}

}  // namespace
