// Uploads through the real server, over HTTP/1.1 and HTTP/2: storage beside the HTML,
// ranking, every refusal, large bodies that spill to temporary files, clients that
// give up half way, and concurrent uploads in one folder.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "model/ordered_file.h"
#include "routes/routes.h"
#include "server/prepare.h"
#include "serverkit/auth/jwt.h"
#include "serverkit/auth/salt.h"
#include "serverkit/testing/temp_work_dir.h"
#include "service/documents/conversion_budget.h"
#include "service/markdown/convert.h"
#include "utils/flags/settings.h"

namespace {

namespace fs = std::filesystem;
using marrow::model::OrderedItem;
using mkbtest::FetchOptions;
using mkbtest::HttpResult;
using mkbtest::Transport;

// Runs one fixture twice, over HTTP/1.1 and over HTTP/2, and judges the server by its exact
// replies and by what then lies in static/. Each test builds a Form, Upload posts it with an admin
// token, and readFile and orders look at the stored files and the folder's .ordered list directly,
// not through the API. SetUp has to set the salt, flags and TMPDIR before it starts the server and
// signs the token. Those settings belong to the whole process, so TearDown puts the limits and
// TMPDIR back for the next test.
constexpr std::string_view kBoundary = "XyZzy-boundary-42";

// Nothing is escaped here: message and error go in as they stand, so a caller expecting a quote or
// backslash in the reply writes it in its JSON form, as in R"(path \"Attacks/..\" ...)".
std::string envelope(int code, std::string_view message, std::string_view error) {
  std::string out = "{\"code\":" + std::to_string(code) + ",\"message\":\"";
  out.append(message).append("\",\"error\":\"").append(error).append("\",\"data\":null}");
  return out;
}
const std::string kOk = envelope(0, "Success", "");

// A file that cannot be opened reads as "", the same as an empty one.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// An undecodable .ordered, or one without a list, comes back as an empty vector, so a test has to
// expect entries to notice either.
std::vector<OrderedItem> orders(const std::string& dir) {
  auto decoded = marrow::model::DecodeOrderedFile(readFile(dir + "/.ordered"));
  return decoded && *decoded ? **decoded : std::vector<OrderedItem>{};
}

// A multipart body: text fields, then at most one file part.
struct Form {
  // Doc fills this struct by position, so the order of the members matters.
  std::vector<std::pair<std::string, std::string>> fields;
  // When nullopt, Body writes no file part at all, which differs from a part with an empty name.
  std::optional<std::string> file_name;  // the "file" part's filename
  std::string file_field = "file";
  std::string content;

  // Values, names and content are written raw. Content may therefore hold any bytes except a full
  // delimiter line, which would end its part early.
  std::string Body() const {
    std::string b;
    for (const auto& [name, value] : fields) {
      b += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + name +
           "\"\r\n\r\n" + value + "\r\n";
    }
    if (file_name) {
      b += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" +
           file_field + "\"; filename=\"" + *file_name +
           "\"\r\nContent-Type: text/markdown\r\n\r\n";
      b += content;
      b += "\r\n";
    }
    // The trailing "--" marks the last delimiter; a body that stops before it is incomplete.
    return b + "--" + std::string(kBoundary) + "--\r\n";
  }
};

class UploadTest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    // The salt outlives a test within the process, so it is cleared before this test sets its own.
    serverkit::auth::ResetJwtSaltForTest();
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(serverkit::auth::SetJwtSalt("upload-test-salt-0123456789abcdef"));
    marrow::utils::flags::AdminUsername = "admin";
    marrow::utils::flags::AdminPassword = "upload-pass";
    marrow::utils::flags::DirDepth = 10;
    ASSERT_TRUE(marrow::server::initDir());
    ::testing::internal::GetCapturedStdout();
    // Temporary files of this test's uploads land here, so none can hide elsewhere.
    tmp_ = (dir_.Path() / "tmp").string();
    fs::create_directory(tmp_);
    const char* old = std::getenv("TMPDIR");
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    if (old != nullptr) old_tmpdir_ = old;
    // Changed while this fixture has no server running, since setenv must not race with other
    // threads reading the environment.
    setenv("TMPDIR", tmp_.c_str(), 1);
    server_ = std::make_unique<mkbtest::TestServer>(marrow::routes::getRoutes, GetParam());
    admin_ = "Authorization: " +
             serverkit::auth::NewAdminJwt("admin", std::chrono::hours(1))->StringWithBearerPrefix();
  }
  void TearDown() override {
    // The server goes before the limits, the check of tmp_ and the change of TMPDIR, all of which
    // concern its requests.
    server_.reset();
    // SizeAndConversionMemoryLimits lowers both limits; without this, later tests in the process
    // would refuse bodies over 4096 bytes.
    marrow::utils::flags::UploadLimit = uint64_t{256} << 20;
    marrow::utils::flags::ConvertMemory = 0;
    EXPECT_TRUE(fs::is_empty(tmp_)) << "a temporary file survived";
    if (old_tmpdir_) {
      setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      // If TMPDIR was not set before, it is removed again rather than left as an empty value.
      unsetenv("TMPDIR");
    }
  }

  // An empty list means the admin token. Headers passed in replace it rather than add to it, which
  // is how the guest case sends only its own token.
  HttpResult Upload(const Form& form, std::vector<std::string> headers = {}) {
    if (headers.empty()) headers.push_back(admin_);
    return server_->Post("/v1/admin/upload", form.Body(),
                         "multipart/form-data; boundary=" + std::string(kBoundary), headers);
  }
  static Form Doc(std::string full_path, std::string name, std::string content) {
    return Form{{{"full_path", std::move(full_path)}}, std::move(name), "file", std::move(content)};
  }

  // As a member, it exists before SetUp and outlasts TearDown, so tmp_ inside it can still be
  // checked there.
  serverkit::testing::TempWorkDir dir_;
  std::string tmp_;
  std::optional<std::string> old_tmpdir_;
  std::unique_ptr<mkbtest::TestServer> server_;
  std::string admin_;
};

TEST_P(UploadTest, StoresSourceAndHtmlAndRanksFirst) {
  const std::string source = "# Intro\n\nSome *text*.\n";
  EXPECT_EQ(Upload(Doc("Attacks", "intro.md", source)).body, kOk);
  EXPECT_EQ(readFile("static/Attacks/intro.md"), source);
  EXPECT_EQ(readFile("static/Attacks/intro.md.html"),
            marrow::service::markdown::ConvertMarkdown(source).value());
  EXPECT_EQ(orders("static/Attacks"), (std::vector<OrderedItem>{{"intro.md", 1}}));

  // Only the last component of the file name counts: "dir/sub/second.md" is stored as second.md
  // and no folder dir appears.
  EXPECT_EQ(Upload(Doc("Attacks", "dir/sub/second.md", "# Two\n")).body, kOk);
  EXPECT_TRUE(fs::exists("static/Attacks/second.md"));
  EXPECT_FALSE(fs::exists("static/Attacks/dir"));
  // The newcomer takes rank 1 and pushes intro.md to 2, but the entries keep their places in the
  // list: position is not rank.
  EXPECT_EQ(orders("static/Attacks"),
            (std::vector<OrderedItem>{{"intro.md", 2}, {"second.md", 1}}));

  // Again: both files replaced, one entry, back at the top.
  const std::string binary("# New\n\0\xff\xfe\r\n--XyZzy-boundary-4\r\n", 30);
  // The content holds a NUL, bytes that are not UTF-8 and a line one character short of the
  // delimiter ("-4" for "-42"). Storing it unchanged shows that content, unlike names, may be any
  // bytes and that only the full delimiter ends a part.
  EXPECT_EQ(Upload(Doc("Attacks", "intro.md", binary)).body, kOk);
  EXPECT_EQ(readFile("static/Attacks/intro.md"), binary);
  EXPECT_EQ(orders("static/Attacks"),
            (std::vector<OrderedItem>{{"intro.md", 1}, {"second.md", 2}}));
  // Only the owner's execute bit is looked at: mode 0755 would pass, 0644 would not.
  const auto perms = fs::status("static/Attacks/intro.md.html").permissions();
  EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
}

TEST_P(UploadTest, Refusals) {
  Form no_file{{{"full_path", "Attacks"}}, std::nullopt, "file", ""};
  Form other_field = Doc("Attacks", "x.md", "x");
  other_field.file_field = "document";
  struct Case {
    std::string what;
    // The requests run while the array below is being built, in order; the loop after it only
    // compares replies.
    HttpResult got;
    std::string want;
  };
  // Made after the same SetJwtSalt as the admin token, so this case turns on who the token is for,
  // not on a foreign salt.
  const std::string guest =
      "Authorization: " +
      serverkit::auth::NewJwt("guest", std::chrono::hours(1))->StringWithBearerPrefix();
  // The full_path part takes 82 bytes and the next delimiter 21, so 120 bytes end 17 bytes into
  // the file part's first header, at "Content-Dispositi".
  const std::string truncated = Doc("Attacks", "x.md", "# x\n").Body().substr(0, 120);
  const Case cases[] = {
      {"no file part", Upload(no_file), envelope(10001, "Bind data failed", "http: no such file")},
      {"file under another name", Upload(other_field),
       envelope(10001, "Bind data failed", "http: no such file")},
      {"json body",
       server_->Post("/v1/admin/upload", R"({"full_path":"Attacks"})", "application/json",
                     {admin_}),
       envelope(10001, "Bind data failed", "request Content-Type isn't multipart/form-data")},
      {"outside the root", Upload(Doc("../outside", "x.md", "x")),
       envelope(10001, "Bind data failed", R"(path \"../outside\" is outside the content root)")},
      {"name up", Upload(Doc("Attacks", "..", "x")),
       envelope(10001, "Bind data failed", R"(path \"Attacks/..\" is outside the content root)")},
      {"name not UTF-8", Upload(Doc("Attacks", "bad\xff.md", "x")),
       envelope(10001, "Bind data failed", R"(path \"Attacks/bad\\xff.md\" is not valid UTF-8)")},
      {"folder not UTF-8", Upload(Doc("Attacks/\xc3(", "x.md", "x")),
       envelope(10001, "Bind data failed", R"(path \"Attacks/\\xc3(/x.md\" is not valid UTF-8)")},
      {"guest token", Upload(Doc("Attacks", "x.md", "x"), {guest}),
       R"({"code":10001,"message":"Unauthorized","error":"","data":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.body, c.want) << c.what;

  auto cut = server_->Post("/v1/admin/upload", truncated,
                           "multipart/form-data; boundary=" + std::string(kBoundary), {admin_});
  // Only the start is compared; the parser's own wording after "multipart: " is left open.
  EXPECT_TRUE(
      cut.body.starts_with(R"({"code":10001,"message":"Bind data failed","error":"multipart: )"))
      << cut.body;

  // Nothing of any refused upload reached the library.
  EXPECT_EQ(std::distance(fs::directory_iterator("static/Attacks"), fs::directory_iterator()), 1);
  // "../outside" taken from static/ would land here; with the ".." merely dropped it would land in
  // static/outside.
  EXPECT_FALSE(fs::exists("outside"));
  EXPECT_FALSE(fs::exists("static/outside"));
}

// A name ending in ".html" would overwrite the stored page of the document without
// it, and a page served by address runs as the site's own.
TEST_P(UploadTest, TheNameOfARenderedPageIsRefused) {
  EXPECT_EQ(Upload(Doc("Attacks", "good.md", "# Good\n")).body, kOk);
  const auto html = fs::file_size("static/Attacks/good.md.html");
  EXPECT_EQ(Upload(Doc("Attacks", "good.md.html", "<script>alert(1)</script>")).body,
            envelope(10001, "Bind data failed",
                     R"(file name \"good.md.html\" ends in \".html\", which rendered pages take)"));
  EXPECT_EQ(fs::file_size("static/Attacks/good.md.html"), html);
  // Where the page would be if the name had been accepted as a document of its own.
  EXPECT_FALSE(fs::exists("static/Attacks/good.md.html.html"));
  EXPECT_EQ(orders("static/Attacks"), (std::vector<OrderedItem>{{"good.md", 1}}));
}

TEST_P(UploadTest, IntoAMissingDirectory) {
  // The reply is an error although the source and page are stored: the folder is created and
  // written, and only ranking fails, because a new folder has no .ordered to read. A client seeing
  // 10003 cannot conclude that nothing was saved.
  const auto r = Upload(Doc("Attacks/missing", "x.md", "# x\n"));
  EXPECT_EQ(r.body, envelope(10003, "Save file failed",
                             "failed to read ordered file: open static/Attacks/missing/.ordered: "
                             "no such file or directory"));
  EXPECT_TRUE(fs::exists("static/Attacks/missing/x.md"));
  EXPECT_TRUE(fs::exists("static/Attacks/missing/x.md.html"));
  // Mode 0750. The mask drops the set-id and sticky bits, which a new folder may inherit from its
  // parent.
  EXPECT_EQ((fs::status("static/Attacks/missing").permissions() & fs::perms::all),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST_P(UploadTest, LargeUploadSpillsAndCleansUp) {
  // 33 MiB of Markdown: past what a form keeps in memory.
  std::string big;
  // The loop stops at a whole line: 706184 lines of 49 bytes make 34603016 bytes, 8 past 33 MiB,
  // so later checks use big.size().
  big.reserve(33u << 20);
  while (big.size() < (33u << 20)) big += "A line of *Markdown* text, with `code` and more.\n";
  EXPECT_EQ(Upload(Doc("Defenses", "big.md", big)).body, kOk);
  EXPECT_EQ(fs::file_size("static/Defenses/big.md"), big.size());
  EXPECT_EQ(orders("static/Defenses"), (std::vector<OrderedItem>{{"big.md", 1}}));

  // A client that gives up in the middle of a spilled part leaves nothing behind: on
  // HTTP/1.1 its connection goes with the body half read, on HTTP/2 its stream.
  const std::string body = Doc("Defenses", "gone.md", big).Body();
  // The last 25 bytes of the body are framing, so stopping 1000 short leaves 975 bytes of the
  // file's content unsent and the part open.
  const auto gone = server_->Fetch(
      "/v1/admin/upload",
      FetchOptions{.method = "POST",
                   .headers = {admin_, "Content-Type: multipart/form-data; boundary=" +
                                           std::string(kBoundary)},
                   .body = body,
                   .abandon_after = body.size() - 1000});
  EXPECT_NE(gone.error, "");
  // The server notices the loss in its own time, so this polls for up to 2 seconds (200 times 10
  // ms); the check after the loop decides.
  for (int i = 0; i < 200 && !fs::is_empty(tmp_); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(fs::is_empty(tmp_));
  EXPECT_FALSE(fs::exists("static/Defenses/gone.md"));
}

TEST_P(UploadTest, ConcurrentUploadsAndMovesKeepTheOrderingValid) {
  constexpr int kClients = 32;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([this, i] {
      // Clients i and i + 16 share a name and, having the same parity, also the direction of their
      // move: 3 and 19 both upload doc-3.md and then increase it.
      const std::string name = "doc-" + std::to_string(i % 16) + ".md";
      EXPECT_EQ(Upload(Doc("Attacks", name, "# " + name + "\n")).body, kOk);
      const std::string params = "FullPath=Attacks&FileName=" + name;
      // The move's reply is not checked; the test judges only the list left once all clients are
      // done.
      server_->Post(i % 2 ? "/v1/admin/order/increase" : "/v1/admin/order/decrease", params,
                    "application/x-www-form-urlencoded", {admin_});
    });
  }
  for (auto& c : clients) c.join();
  const auto list = orders("static/Attacks");
  // Fatal, since the checks below dereference the smallest rank, which needs a list with entries.
  ASSERT_EQ(list.size(), 16u);
  std::set<std::string> names;
  std::set<int64_t> ranks;
  for (const auto& item : list) {
    names.insert(item.FileName);
    ranks.insert(item.Order);
  }
  // Every document once, each with a rank of its own. Lifting a listed name to the top
  // moves every other entry down one, so re-uploads leave gaps below: ranks are
  // distinct and start at 1, but need not end at 16.
  EXPECT_EQ(names.size(), 16u);
  EXPECT_EQ(ranks.size(), 16u);
  // A std::set is sorted, so its first element is the lowest rank.
  EXPECT_GE(*ranks.begin(), 1);
}

// Uploads of one name at once: whichever wins, the source and the HTML stored are the
// same upload's pair, never one's source with another's HTML.
TEST_P(UploadTest, ConcurrentUploadsOfOneNameKeepSourceAndHtmlTogether) {
  constexpr int kRounds = 12, kClients = 4;
  int mismatches = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      // round and i are captured by value because the loop moves on while the thread runs.
      clients.emplace_back([this, round, i] {
        // Large enough that writing source and HTML takes a while.
        std::string content = "# Version " + std::to_string(round) + "-" + std::to_string(i) + "\n";
        while (content.size() < (256u << 10))
          content += "Words of version " + std::to_string(i) + ".\n\n";
        EXPECT_EQ(Upload(Doc("Attacks", "same.md", content)).body, kOk);
      });
    }
    for (auto& c : clients) c.join();
    const std::string source = readFile("static/Attacks/same.md");
    // The stored source is converted afresh. Its text names its round and client, so a page made
    // from another client's upload comes out different.
    auto html = marrow::service::markdown::ConvertMarkdown(source, {});
    ASSERT_TRUE(html);
    // Counted instead of compared with EXPECT_EQ, which would print two texts of over 256 KiB on a
    // mismatch.
    if (*html != readFile("static/Attacks/same.md.html")) ++mismatches;
  }
  EXPECT_EQ(mismatches, 0);
}

// The two limits that keep uploads from exhausting memory, set small: the size of the
// request, refused as soon as it is known, and the memory conversions running at once
// may take. A refused upload stores nothing.
TEST_P(UploadTest, SizeAndConversionMemoryLimits) {
  marrow::utils::flags::UploadLimit = 4096;
  // Exactly what a 2048-byte document is estimated to take, so the 3000 bytes below exceed it and
  // 1000 fit.
  marrow::utils::flags::ConvertMemory = marrow::service::ConversionBudget::Estimate(2048);
  // The new server is built before the assignment destroys the old one, so two exist for a moment;
  // Upload and Port use the new one from here on.
  server_ = std::make_unique<mkbtest::TestServer>(marrow::routes::getRoutes, GetParam());

  const HttpResult big = Upload(Doc("Attacks", "big.md", std::string(8192, 'x')));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "413 Request Entity Too Large");
  // With 225 bytes of framing the request is 3225 bytes, under the 4096 limit, so it is the
  // conversion budget that refuses it.
  const HttpResult heavy = Upload(Doc("Attacks", "heavy.md", std::string(3000, 'x')));
  EXPECT_EQ(heavy.body,
            envelope(10002, "Parse markdown failed",
                     "converting a document of 3000 bytes takes about 111 KiB of memory, more "
                     "than the 96 KiB that conversions may take (convert_memory)"));
  EXPECT_EQ(Upload(Doc("Attacks", "fits.md", std::string(1000, 'x'))).body, kOk);
  // Chunked transfer coding exists only in HTTP/1.1; HTTP/2 frames its bodies itself.
  if (GetParam() == Transport::kHttp1) {
    // Without a declared length the body is cut off where it passes the limit.
    const std::string body = Doc("Attacks", "chunked.md", std::string(8192, 'x')).Body();
    std::string chunked;
    // Each chunk is its length in hex, then the data. The 8419-byte body gives eight chunks of
    // 1000 ("3e8") and one of 419 ("1a3"), since substr stops at the end; the fifth passes 4096.
    for (size_t at = 0; at < body.size(); at += 1000) {
      const std::string piece = body.substr(at, 1000);
      chunked += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
    }
    const std::string reply = mkbtest::RawExchange(
        server_->Port(),
        "POST /v1/admin/upload HTTP/1.1\r\nHost: x\r\n" + admin_ +
            "\r\nContent-Type: multipart/form-data; boundary=" + std::string(kBoundary) +
            "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked + "0\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 ")) << reply;
  }
  std::vector<std::string> stored;
  for (const auto& e : fs::directory_iterator("static/Attacks")) {
    stored.push_back(e.path().filename().string());
  }
  // A directory iterator gives entries in no set order, so they are sorted before the exact
  // comparison, which also shows that no refused name was stored.
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<std::string>{".ordered", "fits.md", "fits.md.html"}));
}

// Every TEST_P above runs once per transport, with the transport's name as the suffix of the
// test's name.
INSTANTIATE_TEST_SUITE_P(Protocols, UploadTest,
                         ::testing::Values(Transport::kHttp1, Transport::kHttp2),
                         [](const auto& info) { return mkbtest::TransportName(info.param); });

}  // namespace
