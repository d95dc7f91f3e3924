// The single-file responder through the real engine, over plain HTTP/1.1, HTTP/1.1
// over TLS and HTTP/2: headers, streaming of large files, ranges, conditional requests, directories
// and refusals, and clients that go away in the middle of a download.
#include "serverkit/http/file_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "serverkit/http/protocol/http_date.h"
#include "serverkit/testing/temp_work_dir.h"

namespace {

using mkbtest::Fetch;
using mkbtest::FetchOptions;
using mkbtest::HttpResult;
using mkbtest::Transport;
using serverkit::http::Context;

// A fixed time makes Last-Modified predictable. It is a whole second because HTTP dates carry no
// fractions.
constexpr time_t kMtime = 1700000000;
const std::string kModified = serverkit::http::FormatHttpDate(kMtime);
// One minute before the files' time: to a client holding this date, the file has changed since.
const std::string kEarlier = serverkit::http::FormatHttpDate(kMtime - 60);
// 6291456 + 12345 = 6303801 bytes.
constexpr size_t kBigSize = (6u << 20) + 12345;  // several MiB, not a multiple of a chunk

// Files are served from here; the route appends the wildcard tail ("/name").
std::string* files_root = nullptr;

// The same handler is registered for GET, HEAD and POST, so differences between the methods in the
// tests come from ServeFile and the engine.
void installRoutes(serverkit::http::Engine& e) {
  auto serve = [](Context& c) {
    // files_root is followed on each request, so the string it points to must stay alive as long
    // as the server. The tail begins with a slash, so the root must not end in one.
    serverkit::http::ServeFile(c, *files_root + std::string(c.Param("name")));
  };
  auto f = e.Group("/f");
  f.GET("/*name", serve);
  f.HEAD("/*name", serve);
  f.POST("/*name", serve);
}

void writeFile(const std::string& path, const std::string& content) {
  // The temporary stream is closed at the end of this statement. That has to happen before the
  // time is set, since a later flush would change the modification time again.
  std::ofstream(path, std::ios::binary) << content;
  // The first entry is the access time, the second the modification time.
  const timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
  // A fatal check here leaves just this helper; the calling test carries on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::string bigContent() {
  std::string s(kBigSize, '\0');
  // The fixed seed gives the same bytes on each run, so a failure can be repeated. Random data
  // also makes a shifted or swapped chunk show up, unlike a fill with one value.
  std::mt19937 rng(7);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// One part as it was received: its two header values, left empty if missing, and its raw bytes.
struct Part {
  std::string content_type, content_range, data;
};

// Splits a multipart/byteranges body; an empty list when it is not well formed.
std::vector<Part> parseMultipart(const std::string& content_type, const std::string& body) {
  const std::string prefix = "multipart/byteranges; boundary=";
  // rfind with position 0 tests whether the string starts with the prefix.
  if (content_type.rfind(prefix, 0) != 0) return {};
  const std::string delim = "--" + content_type.substr(prefix.size());
  std::vector<Part> parts;
  size_t pos = 0;
  if (body.compare(0, delim.size(), delim) != 0) return {};
  pos = delim.size();
  // At the top of each round pos is just behind a delimiter. With the delimiter "--b" and the body
  // "--b\r\nContent-Type: t\r\n\r\nxy\r\n--b--\r\n", pos is 3, head_end 20 and next 26, so the
  // data is the 2 bytes at 24; pos then becomes 31, where the closing "--\r\n" ends the 35 bytes.
  while (true) {
    // The closing mark counts only if it is also the end of the body, so trailing bytes make the
    // parse fail.
    if (body.compare(pos, 4, "--\r\n") == 0 && pos + 4 == body.size()) return parts;
    if (body.compare(pos, 2, "\r\n") != 0) return {};
    const auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) return {};
    Part part;
    // A view into body, without the line break that follows the delimiter.
    std::string_view head(body.data() + pos + 2, head_end - pos - 2);
    while (!head.empty()) {
      const auto eol = head.find("\r\n");
      const auto line = head.substr(0, eol);
      if (line.rfind("Content-Type: ", 0) == 0) part.content_type = line.substr(14);
      if (line.rfind("Content-Range: ", 0) == 0) part.content_range = line.substr(15);
      // The last header line has no line break left in the view, so eol is npos there and the
      // whole rest is dropped, which ends the loop.
      head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
    }
    // The line break in front of a delimiter belongs to the delimiter, so it is searched for
    // together with it and kept out of the data.
    const auto next = body.find("\r\n" + delim, head_end + 4);
    if (next == std::string::npos) return {};
    part.data = body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(std::move(part));
    pos = next + 2 + delim.size();
  }
}

// Builds a small tree of files with known times and serves it over the transport given as
// parameter. The tests rely on the exact contents written in SetUp.
class FileServerTest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    root_ = dir_.Path().string() + "/files";
    // Set before the server starts. root_ is a member, so it stays valid until the server has been
    // reset in TearDown.
    files_root = &root_;
    ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
    // 20 bytes in total. The digits begin at offset 9, which is why the range 9-12 in the tests
    // below yields "0123".
    writeFile(root_ + "/doc.md", "# Title\n\n0123456789\n");
    big_ = bigContent();
    writeFile(root_ + "/big.bin", big_);
    ASSERT_EQ(::mkdir((root_ + "/html").c_str(), 0755), 0);
    writeFile(root_ + "/html/index.html", "<h1>index</h1>\n");
    ASSERT_EQ(::mkdir((root_ + "/bare").c_str(), 0755), 0);
    // This directory has no index.html; the file name is distinctive so that a directory listing
    // in an answer would be noticed.
    writeFile(root_ + "/bare/listed-name.md", "x");
    server_ = std::make_unique<mkbtest::TestServer>(installRoutes, GetParam());
  }
  void TearDown() override { server_.reset(); }

  HttpResult get(const std::string& path, FetchOptions o = {}) {
    return server_->Fetch(path, std::move(o));
  }

  serverkit::testing::TempWorkDir dir_;
  std::string root_;
  std::string big_;
  std::unique_ptr<mkbtest::TestServer> server_;
};

TEST_P(FileServerTest, WholeFileWithHeaders) {
  // POST is expected to give the same full answer as GET.
  for (std::string method : {"GET", "POST"}) {
    auto r = get("/f/doc.md", {.method = method, .headers = {"Origin: http://a.test"}});
    ASSERT_EQ(r.error, "") << method;
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body, "# Title\n\n0123456789\n") << method;
    EXPECT_EQ(r.Header("Content-Type"), "text/markdown; charset=utf-8") << method;
    EXPECT_EQ(r.Header("Content-Length"), "20") << method;
    EXPECT_EQ(r.Header("Last-Modified"), kModified) << method;
    EXPECT_EQ(r.Header("Accept-Ranges"), "bytes") << method;
    // The middleware ran before the handler.
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "http://a.test") << method;
  }
  // HEAD announces the length of the file but sends none of it.
  auto head = get("/f/doc.md", {.method = "HEAD"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "20");
  EXPECT_EQ(head.body, "");
}

TEST_P(FileServerTest, LargeFileStreamsWholeAndInRanges) {
  auto whole = get("/f/big.bin");
  ASSERT_EQ(whole.error, "") << whole.body.size();
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(whole.Header("Content-Length"), std::to_string(kBigSize));
  // Compared inside EXPECT_TRUE so that a mismatch does not print several MiB of binary data.
  EXPECT_TRUE(whole.body == big_) << "got " << whole.body.size() << " bytes";

  auto one = get("/f/big.bin", {.headers = {"Range: bytes=65000-4200000"}});
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.Header("Content-Range"), "bytes 65000-4200000/" + std::to_string(kBigSize));
  // Both ends of a byte range are inclusive, hence the + 1: 4135001 bytes.
  EXPECT_TRUE(one.body == big_.substr(65000, 4200000 - 65000 + 1));

  // Parts that cross chunk boundaries, one of them a suffix, in the order asked.
  auto several = get("/f/big.bin", {.headers = {"Range: bytes=-70000, 10-20, 100000-300000"}});
  EXPECT_EQ(several.status, 206);
  const auto parts = parseMultipart(several.Header("Content-Type"), several.body);
  // Fatal, because the loop below indexes three parts; a malformed body gives an empty list and
  // stops here.
  ASSERT_EQ(parts.size(), 3u);
  // The length covers the delimiters and part headers as well as the file's bytes.
  EXPECT_EQ(several.Header("Content-Length"), std::to_string(several.body.size()));
  const std::string size = std::to_string(kBigSize);
  // The suffix -70000 means the last 70000 bytes, so it starts at 6303801 - 70000 = 6233801. 10-20
  // is 11 bytes and 100000-300000 is 200001.
  const struct {
    size_t start, length;
  } want[] = {{kBigSize - 70000, 70000}, {10, 11}, {100000, 200001}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(parts[i].content_type, "application/octet-stream");
    EXPECT_EQ(parts[i].content_range, "bytes " + std::to_string(want[i].start) + "-" +
                                          std::to_string(want[i].start + want[i].length - 1) + "/" +
                                          size);
    EXPECT_TRUE(parts[i].data == big_.substr(want[i].start, want[i].length)) << i;
  }
}

TEST_P(FileServerTest, RangesAndConditions) {
  // Asking three times for the whole file would add up to 60 bytes for a file of 20, and a plain
  // 200 is expected instead. An If-Range date that does not match also turns the range request
  // into a full answer. If-Modified-Since gives 304 for GET and HEAD, while POST ignores it.
  struct Case {
    std::string method;
    std::vector<std::string> headers;
    long status;
    std::string body;
    std::string content_range;
  } cases[] = {
      {"GET", {"Range: bytes=9-12"}, 206, "0123", "bytes 9-12/20"},
      {"HEAD", {"Range: bytes=9-12"}, 206, "", "bytes 9-12/20"},
      {"GET", {"Range: bytes=30-"}, 416, "invalid range: failed to overlap\n", "bytes */20"},
      {"GET", {"Range: bytes=x"}, 416, "invalid range\n", "bytes */20"},
      {"GET", {"Range: bytes=0-,0-,0-"}, 200, "# Title\n\n0123456789\n", ""},
      {"GET", {"Range: bytes=9-12", "If-Range: " + kEarlier}, 200, "# Title\n\n0123456789\n", ""},
      {"GET", {"If-Modified-Since: " + kModified}, 304, "", ""},
      {"HEAD", {"If-Modified-Since: " + kModified}, 304, "", ""},
      {"POST", {"If-Modified-Since: " + kModified}, 200, "# Title\n\n0123456789\n", ""},
      {"GET", {"If-Modified-Since: " + kEarlier}, 200, "# Title\n\n0123456789\n", ""},
      {"GET", {"If-Unmodified-Since: " + kEarlier}, 412, "", ""},
      {"POST", {"If-None-Match: *"}, 412, "", ""},
  };
  for (const auto& c : cases) {
    const std::string at = c.method + " " + c.headers.front();
    auto r = get("/f/doc.md", {.method = c.method, .headers = c.headers});
    ASSERT_EQ(r.error, "") << at;
    EXPECT_EQ(r.status, c.status) << at;
    EXPECT_EQ(r.body, c.body) << at;
    EXPECT_EQ(r.Header("Content-Range"), c.content_range) << at;
    // A 304 has no body, so it must not describe one, but it still carries the date the client can
    // keep for its next request.
    if (c.status == 304) {
      EXPECT_EQ(r.Header("Last-Modified"), kModified) << at;
      EXPECT_FALSE(r.HasHeader("Content-Type")) << at;
      EXPECT_FALSE(r.HasHeader("Content-Length")) << at;
    }
  }
}

TEST_P(FileServerTest, DirectoriesRedirectsAndRefusals) {
  struct Case {
    std::string path;
    long status;
    // Locations are relative: "html/" seen from /f/html leads to /f/html/, and "./" seen from
    // /f/html/index.html leads to the same place. Thus the directory with its slash is the one
    // address that serves the index, and the query string is kept on the way.
    std::string location, content_type, body;
  } cases[] = {
      {"/f/html", 301, "html/", "", ""},
      {"/f/html?x=1", 301, "html/?x=1", "", ""},
      {"/f/html/", 200, "", "text/html; charset=utf-8", "<h1>index</h1>\n"},
      {"/f/html/index.html", 301, "./", "", ""},
      {"/f/missing.md", 404, "", "text/plain; charset=utf-8", "404 page not found\n"},
      {"/f/doc.md/inner", 404, "", "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto r = get(c.path);
    ASSERT_EQ(r.error, "") << c.path;
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.Header("Location"), c.location) << c.path;
    EXPECT_EQ(r.Header("Content-Type"), c.content_type) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  auto bare = get("/f/bare/");
  EXPECT_EQ(bare.status, 404);
  EXPECT_EQ(bare.Header("Content-Type"), "text/html; charset=utf-8");
  // The answer must not reveal which files the directory holds.
  EXPECT_EQ(bare.body.find("listed-name"), std::string::npos);

  if (::geteuid() != 0) {  // root reads any file
    writeFile(root_ + "/locked.md", "secret");
    // With no permission bits the file exists but cannot be opened, which has to give 403 and not
    // 404.
    ASSERT_EQ(::chmod((root_ + "/locked.md").c_str(), 0), 0);
    auto locked = get("/f/locked.md");
    EXPECT_EQ(locked.status, 403);
    EXPECT_EQ(locked.body, "403 Forbidden\n");
    EXPECT_EQ(locked.Header("X-Content-Type-Options"), "nosniff");
  }
}

// A transfer the client abandons after the first bytes (libcurl closes the
// connection when the write callback refuses data; over HTTP/2 it resets the stream).
void abandonDownload(const std::string& url, const std::string& ca_pem, bool http2) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  CURL* c = curl.get();
  size_t received = 0;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Turns off proxies for all hosts, so that proxy settings in the environment cannot divert the
  // request.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
  // The plus sign turns the lambda into a plain function pointer. curl_easy_setopt is variadic and
  // would otherwise receive the closure object itself.
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void* user) -> size_t {
        auto* got = static_cast<size_t*>(user);
        *got += size * n;
        // Returning less than was offered makes libcurl abort. The limit of 100000 bytes lies far
        // below the file's size, so the server still has data to send at that moment.
        return *got > 100000 ? 0 : size * n;
      });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_slist* resolve = nullptr;
  curl_blob ca{const_cast<char*>(ca_pem.data()), ca_pem.size(), CURL_BLOB_COPY};
  // An empty ca_pem stands for a plain HTTP URL; the certificate and name settings are needed for
  // TLS alone.
  if (!ca_pem.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
    const auto port = url.substr(18, url.find('/', 18) - 18);
    // Pins localhost to the IPv4 loopback address while the URL keeps the host name that the
    // certificate is checked against.
    resolve = curl_slist_append(resolve, ("localhost:" + port + ":127.0.0.1").c_str());
    curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
  }
  // This very error shows that the callback ended the transfer, and not the timeout or a failed
  // connection.
  EXPECT_EQ(curl_easy_perform(c), CURLE_WRITE_ERROR);
  // Freed after the transfer because libcurl uses the list without copying it; a null list is
  // accepted.
  curl_slist_free_all(resolve);
}

TEST_P(FileServerTest, ClientLeavingMidDownloadDoesNotHurtTheServer) {
  for (int i = 0; i < 3; ++i) {
    abandonDownload(server_->Url("/f/big.bin"), server_->CaPem(), GetParam() == Transport::kHttp2);
  }
  // After three broken downloads, a full one and a small one must still arrive intact.
  auto r = get("/f/big.bin");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == big_);
  EXPECT_EQ(get("/f/doc.md").body, "# Title\n\n0123456789\n");
}

// Plain HTTP/1.1, TLS with HTTP/1.1 and HTTP/2 are run separately, so file sending is covered with
// and without encryption and with both framings.
INSTANTIATE_TEST_SUITE_P(Transports, FileServerTest,
                         ::testing::Values(Transport::kHttp1, Transport::kHttps1,
                                           Transport::kHttp2),
                         [](const auto& info) { return mkbtest::TransportName(info.param); });

// Byte-exact framing on one kept-alive plain connection: a HEAD answer carries the
// length but no body, so the answers after it are read correctly; also the paths
// libcurl would clean up before sending.
TEST(FileServerRaw, FramingOnOneConnectionAndRawPaths) {
  serverkit::testing::TempWorkDir dir;
  // Declared before the server, so the string that files_root points to outlives the handlers
  // using it.
  std::string root = dir.Path().string();
  files_root = &root;
  writeFile(root + "/doc.md", "# Title\n\n0123456789\n");
  mkbtest::TestServer server(installRoutes);

  // The three requests are sent at once on one connection. The last asks for a close, so the reply
  // has a definite end.
  const std::string reply =
      mkbtest::RawExchange(server.Port(),
                           "HEAD /f/doc.md HTTP/1.1\r\nHost: x\r\n\r\n"
                           "GET /f/doc.md HTTP/1.1\r\nHost: x\r\nRange: bytes=0-6\r\n\r\n"
                           "GET /f/doc.md HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string head_end = "\r\n\r\n";
  const auto first = reply.find(head_end);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(reply.substr(0, first).find("Content-Length: 20"), std::string::npos);
  // Straight after the HEAD answer: the 206, its 7 bytes, then the 200 with 20.
  const std::string rest = reply.substr(first + 4);
  EXPECT_EQ(rest.rfind("HTTP/1.1 206 Partial Content\r\n", 0), 0u) << rest;
  const auto second = rest.find(head_end);
  ASSERT_NE(second, std::string::npos);
  // The range 0-6 is inclusive, so exactly 7 bytes follow the head; the next answer must start
  // right behind them.
  EXPECT_EQ(rest.substr(second + 4, 7), "# Title");
  const std::string last = rest.substr(second + 4 + 7);
  EXPECT_EQ(last.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << last;
  EXPECT_EQ(last.substr(last.find(head_end) + 4), "# Title\n\n0123456789\n");

  // The parent segment appears with slashes, at the end of the path, with a backslash (one on the
  // wire) and percent-encoded. Each form must be refused outright, not resolved to a file.
  for (std::string path : {"/f/../doc.md", "/f/..", "/f/a/..\\doc.md", "/f/%2e%2e/doc.md"}) {
    const std::string r = mkbtest::RawExchange(
        server.Port(), "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << path << ": " << r;
    EXPECT_EQ(r.substr(r.find(head_end) + 4), "invalid URL path\n") << path;
  }
}

}  // namespace
