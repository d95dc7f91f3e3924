// ServeFile's answers on real files, without a socket: the response a chain would
// hand to the engine, its file body read back through FileBody::Read.
#include "serverkit/http/file_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serverkit/http/protocol/http_date.h"
#include "serverkit/testing/temp_work_dir.h"

namespace serverkit::http {
namespace {

// Whole seconds, so that it survives formatting as an HTTP date. kEarlier is one second before it,
// the smallest step such a date can show.
constexpr time_t kMtime = 1700000000;
const std::string kModified = FormatHttpDate(kMtime);
const std::string kEarlier = FormatHttpDate(kMtime - 1);

// A copy of the response, since the Context it comes from ends with serve().
struct Answer {
  int status = 0;
  Headers headers;
  std::string body;
  bool streamed = false;  // the body is a file body
};

// Calls ServeFile directly with the default options, so no entity tag is made and nothing is
// compressed. The request target and the disk path are separate arguments, which lets a test pair
// any URL with any file.
Answer serve(const std::string& method, const std::string& target, const std::string& disk,
             const std::vector<std::pair<std::string, std::string>>& headers = {},
             const std::string& preset_type = "") {
  Request req;
  req.method = method;
  EXPECT_TRUE(SplitTarget(target, req)) << target;
  for (auto& [k, v] : headers) req.headers.Add(k, v);
  HandlersChain chain;
  Context c(req, chain, nullptr);
  // Set before the call, as an earlier handler in the chain would do.
  if (!preset_type.empty()) c.Res().headers.Set("Content-Type", preset_type);
  ServeFile(c, disk);
  Answer a{c.Res().status, c.Res().headers, c.Res().body};
  // A file body and an in-memory body exclude each other. The buffer takes the promised size, and
  // a single Read() must fill it completely.
  if (const auto& file = c.Res().file) {
    EXPECT_TRUE(a.body.empty());
    a.streamed = true;
    a.body.resize(file->Size());
    auto n = file->Read(0, a.body);
    EXPECT_TRUE(n && *n == a.body.size());
  }
  return a;
}

class ServeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 20 bytes: the title and the blank line take positions 0 to 8, the digits 9 to 18, and the
    // last newline is 19. The range tests count on these positions.
    write("doc.md", "# Title\n\n0123456789\n");
    // Neither this name nor "blob" has an extension, so their types must come from the first
    // bytes.
    write("page", "  <html><body>sniffed</body></html>");
    write("blob", std::string("\x01\x02\x03", 3));
    ::mkdir("sub", 0755);
    ::mkdir("site", 0755);
    write("site/index.html", "<h1>index</h1>");
    write("site/secret-name.txt", "x");
    ::mkdir("empty", 0755);
    ::symlink("doc.md", "link.md");
  }
  static void write(const std::string& name, const std::string& content) {
    // The temporary stream is flushed and closed at the end of this statement. The times must be
    // set after that, as a later write would move them again.
    std::ofstream(name, std::ios::binary) << content;
    // Access time first, then modification time. The latter lies half a second past kMtime, so a
    // 304 for kModified shows that the fraction is dropped before comparing.
    const timespec times[2] = {{kMtime, 0}, {kMtime, 500000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
  }
  testing::TempWorkDir dir_;
};

// The text is given without its final newline, which the answer must add. The last argument only
// labels failures.
void expectPlainError(const Answer& a, int status, const std::string& text, const std::string& at) {
  EXPECT_EQ(a.status, status) << at;
  EXPECT_EQ(a.body, text + "\n") << at;
  EXPECT_FALSE(a.streamed) << at;
  EXPECT_EQ(a.headers.Get("Content-Type"), "text/plain; charset=utf-8") << at;
  EXPECT_EQ(a.headers.Get("X-Content-Type-Options"), "nosniff") << at;
}

TEST_F(ServeFileTest, WholeFileWithItsHeaders) {
  // "link.md" is a symbolic link to doc.md, so its row checks that links are followed and that a
  // POST gets the file as a GET does. "page" is sniffed as HTML in spite of its leading spaces.
  struct Case {
    std::string method, disk, type, body;
  } cases[] = {
      {"GET", "doc.md", "text/markdown; charset=utf-8", "# Title\n\n0123456789\n"},
      {"POST", "link.md", "text/markdown; charset=utf-8", "# Title\n\n0123456789\n"},
      {"GET", "page", "text/html; charset=utf-8", "  <html><body>sniffed</body></html>"},
      {"GET", "blob", "application/octet-stream", std::string("\x01\x02\x03", 3)},
  };
  for (const auto& c : cases) {
    const auto a = serve(c.method, "/f/" + c.disk, c.disk);
    EXPECT_EQ(a.status, 200) << c.disk;
    EXPECT_TRUE(a.streamed) << c.disk;
    EXPECT_EQ(a.body, c.body) << c.disk;
    EXPECT_EQ(a.headers.Get("Content-Type"), c.type) << c.disk;
    EXPECT_EQ(a.headers.Get("Last-Modified"), kModified) << c.disk;
    EXPECT_EQ(a.headers.Get("Accept-Ranges"), "bytes") << c.disk;
    // A length set here could disagree with the one the engine derives from the body.
    EXPECT_FALSE(a.headers.Has("Content-Length")) << "the engine writes it";
  }
  // A type the chain chose is kept.
  EXPECT_EQ(serve("GET", "/f/doc.md", "doc.md", {}, "text/x-custom").headers.Get("Content-Type"),
            "text/x-custom");
}

TEST_F(ServeFileTest, PathChecksRedirectsAndOpenErrors) {
  // The 400 rows name a file that exists, so the refusal can come only from the request path.
  // "..doc.md", "doc.md.." and "..." merely contain dots and are served. The "html/" row shows
  // that a redirect uses the last element of the request path, not the directory's name "sub". The
  // NUL row passes its length of 8, since a plain literal would be cut to "doc.md", which exists.
  struct Case {
    std::string target, disk;
    int status;
    std::string location;  // for 301s
  } cases[] = {
      {"/f/../doc.md", "doc.md", 400},
      {"/f/..", "doc.md", 400},
      {"/..", "doc.md", 400},
      {"/f/a\\..\\doc.md", "doc.md", 400},
      {"/f/..\\doc.md", "doc.md", 400},
      {"/f/x/..?a=1", "doc.md", 400},
      {"/f/..doc.md", "doc.md", 200},
      {"/f/doc.md..", "doc.md", 200},
      {"/f/.../doc.md", "doc.md", 200},
      {"/f/index.html", "site/index.html", 301, "./"},
      {"/f/site/index.html?v=2", "site/index.html", 301, "./?v=2"},
      {"/f/site", "site", 301, "site/"},
      {"/v1/files/html", "sub", 301, "html/"},
      {"/f/site?x=%20", "site", 301, "site/?x=%20"},
      {"/f/missing", "missing", 404},
      {"/f/doc.md/x", "doc.md/x", 404},  // ENOTDIR
      {"/f/nul", std::string("doc.md\0x", 8), 404},
      {"/f/empty", "", 404},
  };
  for (const auto& c : cases) {
    const auto a = serve("GET", c.target, c.disk);
    EXPECT_EQ(a.status, c.status) << c.target;
    if (c.status == 400) expectPlainError(a, 400, "invalid URL path", c.target);
    if (c.status == 404) expectPlainError(a, 404, "404 page not found", c.target);
    // A redirect must leave both kinds of body empty; its target includes the query when there is
    // one.
    if (c.status == 301) {
      EXPECT_EQ(a.headers.Get("Location"), c.location) << c.target;
      EXPECT_EQ(a.body, "") << c.target;
      EXPECT_FALSE(a.streamed) << c.target;
    }
  }
}

TEST_F(ServeFileTest, DirectoriesServeTheirIndexAndNeverList) {
  // The request path ends in a slash, so the index is served at once instead of a redirect.
  const auto index = serve("GET", "/f/site/", "site");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<h1>index</h1>");
  EXPECT_EQ(index.headers.Get("Content-Type"), "text/html; charset=utf-8");

  // Neither directory has an index. The answer is the HTML page and not the plain-text 404, and it
  // must hold no link.
  for (const std::string dir : {"empty", "sub"}) {
    const auto a = serve("GET", "/f/" + dir + "/", dir);
    EXPECT_EQ(a.status, 404) << dir;
    EXPECT_EQ(a.headers.Get("Content-Type"), "text/html; charset=utf-8") << dir;
    EXPECT_EQ(a.body.find("<a"), std::string::npos) << dir;
  }
  // A directory whose index is missing lists nothing, even with files in it.
  ASSERT_EQ(::rename("site/index.html", "site/other.html"), 0);
  // secret-name.txt is still in the directory, so a listing would show its name.
  const auto listed = serve("GET", "/f/site/", "site");
  EXPECT_EQ(listed.status, 404);
  EXPECT_EQ(listed.body.find("secret-name"), std::string::npos);
}

TEST_F(ServeFileTest, UnreadableFileIsForbidden) {
  // Permission bits do not stop root, so the open would succeed and the test would fail.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  write("locked.md", "secret");
  // With no permission bits left, open(2) fails with EACCES, which maps to 403.
  ASSERT_EQ(::chmod("locked.md", 0), 0);
  expectPlainError(serve("GET", "/f/locked.md", "locked.md"), 403, "403 Forbidden", "locked");
}

TEST_F(ServeFileTest, ConditionalRequests) {
  // These answers have no entity tag, so a quoted tag never matches: If-Match fails with 412 and
  // If-None-Match passes. "*" matches any file that exists, which means 304 for GET but 412 for
  // POST. When If-None-Match is present, If-Modified-Since is ignored, hence the 200 in the row
  // that sends both. If-Unmodified-Since with the earlier date fails because the file is one
  // second newer.
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"GET", {{"If-Modified-Since", kModified}}, 304},
      {"HEAD", {{"If-Modified-Since", kModified}}, 304},
      {"POST", {{"If-Modified-Since", kModified}}, 200},
      {"GET", {{"If-Modified-Since", kEarlier}}, 200},
      {"GET", {{"If-Modified-Since", "bogus"}}, 200},
      {"GET", {{"If-Unmodified-Since", kEarlier}}, 412},
      {"POST", {{"If-Unmodified-Since", kEarlier}}, 412},
      {"GET", {{"If-Unmodified-Since", kModified}}, 200},
      {"GET", {{"If-Match", "\"abc\""}}, 412},
      {"GET", {{"If-None-Match", "*"}}, 304},
      {"POST", {{"If-None-Match", "*"}}, 412},
      {"GET", {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", kModified}}, 200},
      // Ranges only apply once the preconditions pass.
      {"GET", {{"If-Modified-Since", kModified}, {"Range", "bytes=0-1"}}, 304},
  };
  for (const auto& c : cases) {
    const auto a = serve(c.method, "/f/doc.md", "doc.md", c.headers);
    // Only the first header goes into the label, so rows that share it look alike in a failure
    // message.
    const std::string at =
        c.method + " " + c.headers.front().first + ": " + c.headers.front().second;
    EXPECT_EQ(a.status, c.status) << at;
    // Checked for every status, because the header is set before the preconditions are tested.
    EXPECT_EQ(a.headers.Get("Last-Modified"), kModified) << at;
    // Neither status may carry file bytes, in memory or streamed.
    if (c.status == 304 || c.status == 412) {
      EXPECT_FALSE(a.streamed) << at;
      EXPECT_EQ(a.body, "") << at;
    }
    if (c.status == 304) {
      EXPECT_FALSE(a.headers.Has("Content-Type")) << at;
    }
  }
}

TEST_F(ServeFileTest, Ranges) {
  const std::string content = "# Title\n\n0123456789\n";  // 20 bytes
  // "-3" means the last three bytes, 17 to 19, and "15-99" is cut at the last position, 19. "20-"
  // starts just past the end, so nothing overlaps. An If-Range date that differs, or a tag where
  // the answer has none, turns the request into one for the whole file.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string content_range, body;
  } cases[] = {
      {{{"Range", "bytes=9-12"}}, 206, "bytes 9-12/20", "0123"},
      {{{"Range", "bytes=-3"}}, 206, "bytes 17-19/20", "89\n"},
      {{{"Range", "bytes=15-"}}, 206, "bytes 15-19/20", "6789\n"},
      {{{"Range", "bytes=15-99"}}, 206, "bytes 15-19/20", "6789\n"},
      {{{"Range", "bytes=9-12"}, {"If-Range", kModified}}, 206, "bytes 9-12/20", "0123"},
      {{{"Range", "bytes=9-12"}, {"If-Range", kEarlier}}, 200, "", content},
      {{{"Range", "bytes=9-12"}, {"If-Range", "\"etag\""}}, 200, "", content},
      {{{"Range", "bytes=0-,0-"}}, 200, "", content},  // more than the file: ignored
      {{{"Range", "bytes=20-"}}, 416, "bytes */20", "invalid range: failed to overlap\n"},
      {{{"Range", "bytes=5-2"}}, 416, "bytes */20", "invalid range\n"},
      {{{"Range", "pages"}}, 416, "bytes */20", "invalid range\n"},
  };
  for (const auto& c : cases) {
    const std::string at = c.headers.front().second;
    const auto a = serve("GET", "/f/doc.md", "doc.md", c.headers);
    EXPECT_EQ(a.status, c.status) << at;
    // An empty expected value stands for no Content-Range at all, as in the 200 rows.
    EXPECT_EQ(a.headers.Get("Content-Range"), c.content_range) << at;
    EXPECT_EQ(a.body, c.body) << at;
    // An error describes its own plain text, while a single range keeps the type of the file it
    // was cut from.
    if (c.status == 416) {
      EXPECT_EQ(a.headers.Get("X-Content-Type-Options"), "nosniff") << at;
    } else {
      EXPECT_EQ(a.headers.Get("Content-Type"), "text/markdown; charset=utf-8") << at;
    }
  }
  // Ranges are honoured whatever the method.
  EXPECT_EQ(serve("POST", "/v1/files/html", "doc.md", {{"Range", "bytes=0-6"}}).body, "# Title");
}

TEST_F(ServeFileTest, SeveralRangesMakeAMultipartBody) {
  // The space after the comma is allowed. "-2" selects positions 18 and 19, the digit 9 and the
  // final newline.
  const auto a = serve("GET", "/f/doc.md", "doc.md", {{"Range", "bytes=0-1, -2"}});
  EXPECT_EQ(a.status, 206);
  // With several ranges the position belongs in each part's own header, not in the response's.
  EXPECT_FALSE(a.headers.Has("Content-Range"));
  const std::string type(a.headers.Get("Content-Type"));
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(type.substr(0, prefix.size()), prefix);
  const std::string b = type.substr(prefix.size());
  // Two hex digits for each of the 16 random bytes.
  EXPECT_EQ(b.size(), 32u);
  // The first part's bytes are "# " and the second's are "9" and a newline. The line break before
  // each later delimiter is part of the framing, not of the file. The last delimiter ends in two
  // extra dashes.
  EXPECT_EQ(a.body, "--" + b +
                        "\r\nContent-Type: text/markdown; charset=utf-8\r\n"
                        "Content-Range: bytes 0-1/20\r\n\r\n# \r\n--" +
                        b +
                        "\r\nContent-Type: text/markdown; charset=utf-8\r\n"
                        "Content-Range: bytes 18-19/20\r\n\r\n9\n\r\n--" +
                        b + "--\r\n");
  // A fresh boundary each time.
  const auto again = serve("GET", "/f/doc.md", "doc.md", {{"Range", "bytes=0-1,3-4"}});
  // The rest of the header is the same in both answers, so a difference can come only from the
  // boundary.
  EXPECT_NE(again.headers.Get("Content-Type"), type);
}

}  // namespace
}  // namespace serverkit::http
