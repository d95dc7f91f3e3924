#include "harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "server/prepare.h"
#include "serverkit/auth/jwt.h"
#include "serverkit/auth/salt.h"
#include "serverkit/utils/strings.h"
#include "utils/flags/settings.h"

namespace mkbtest {

namespace {

// libcurl may deliver one body in many pieces, so each is appended. Returning a count other than
// size * n would make libcurl stop the transfer with a write error.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// The request body for FetchOptions::abandon_after: the client stops sending there.
struct Upload {
  std::string_view body;
  size_t pos = 0;
  size_t abandon_after = 0;
};

// Hands out the body up to abandon_after, then aborts. With a 10-byte body and abandon_after 4,
// the first call copies min(buffer, 10, 4) = 4 bytes and the second returns the abort code, which
// fails the transfer. If abandon_after exceeds the body, the upload finishes normally.
size_t onRead(char* out, size_t size, size_t n, void* user) {
  auto* up = static_cast<Upload*>(user);
  if (up->pos >= up->abandon_after) return CURL_READFUNC_ABORT;
  const size_t count = std::min({size * n, up->body.size() - up->pos, up->abandon_after - up->pos});
  std::memcpy(out, up->body.data() + up->pos, count);
  up->pos += count;
  return count;
}

// libcurl passes one whole header line per call, line end included. The blank line that closes the
// block has no colon and adds nothing.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* res = static_cast<HttpResult*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    res->headers.clear();  // a new response (after 100 Continue)
    return size * n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    res->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

}  // namespace

// An empty result can also mean a header sent with an empty value; HasHeader tells the two apart.
std::string HttpResult::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (serverkit::utils::EqualsFoldAscii(k, name)) return v;
  }
  return {};
}

bool HttpResult::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (serverkit::utils::EqualsFoldAscii(k, name)) return true;
  }
  return false;
}

HttpResult Post(const std::string& url, std::string body, std::string_view content_type,
                std::vector<std::string> headers) {
  FetchOptions o;
  o.method = "POST";
  o.body = std::move(body);
  if (!content_type.empty()) headers.push_back("Content-Type: " + std::string(content_type));
  o.headers = std::move(headers);
  return Fetch(url, o);
}

HttpResult Fetch(const std::string& url, const FetchOptions& options) {
  HttpResult res;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  curl_slist* headers = nullptr;
  for (const auto& h : options.headers) headers = curl_slist_append(headers, h.c_str());
  curl_slist* resolve = nullptr;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Ignores proxy settings from the environment, which could otherwise route loopback requests
  // elsewhere.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // Bounds a transfer that hangs. Generous: the 33 MiB uploads take over 20 s in the
  // sanitizer build while other tests run beside them.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 90L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &res.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &res);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (options.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (options.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, options.method.c_str());
  }
  Upload upload{options.body, 0, options.abandon_after};
  if (options.abandon_after > 0) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &upload);
    // The full body size is still announced, so the server sees a request whose body breaks off
    // early.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(options.body.size()));
  } else if (!options.body.empty() || options.method == "POST") {
    // libcurl does not copy POSTFIELDS, so options.body must outlive the transfer. The explicit
    // size lets the body hold zero bytes, and an empty POST still sends a length of 0.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, options.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(options.body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION,
                   options.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  if (!options.ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
  }
  curl_blob ca_blob{const_cast<char*>(options.ca_pem.data()), options.ca_pem.size(),
                    CURL_BLOB_COPY};
  if (!options.ca_pem.empty()) curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca_blob);
  // Pins localhost to the IPv4 loopback address, where the server listens, while the certificate
  // is still checked against the name. The prefix is 18 characters long: for port 8443 the next
  // slash is at 22, so substr takes four characters. With no slash, substr runs to the end of the
  // URL.
  if (url.rfind("https://localhost:", 0) == 0) {
    const auto port_end = url.find('/', 18);
    const std::string port = url.substr(18, port_end - 18);
    resolve = curl_slist_append(resolve, ("localhost:" + port + ":127.0.0.1").c_str());
    curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
  }
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    res.error = curl_easy_strerror(rc);
  } else {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &res.status);
    long version = 0;
    curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &version);
    res.http_version = version == CURL_HTTP_VERSION_2_0   ? "2"
                       : version == CURL_HTTP_VERSION_1_0 ? "1.0"
                                                          : "1.1";
  }
  // The handle only borrows both lists, so they are freed after the transfer and not before.
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  return res;
}

int ConnectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The timeout applies to each wait, not to the whole call, so a peer that keeps sending can hold
// it longer. After 1000 reads of up to 4096 bytes the result is false even if data still flows. A
// poll error also gives false.
bool AwaitPeerClose(int fd, std::chrono::milliseconds timeout, std::string* got) {
  char buf[4096];
  for (int rounds = 0; rounds < 1000; ++rounds) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;  // end of stream, or reset
    if (got != nullptr) got->append(buf, static_cast<size_t>(n));
  }
  return false;
}

std::string RawExchange(uint16_t port, const std::string& bytes) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) throw std::runtime_error("connect");
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close early; read what it said
    sent += static_cast<size_t>(n);
  }
  std::string out;
  char buf[4096];
  for (int rounds = 0; rounds < 1000; ++rounds) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

TestCert MakeCert(const std::string& dir, CertKey key) {
  TestCert cert{dir + "/cert.pem", dir + "/key.pem"};
  const std::string cmd =
      std::string(MKB_OPENSSL_BIN) + " req -x509 -newkey " +
      (key == CertKey::kRsa ? "rsa:2048" : "ec -pkeyopt ec_paramgen_curve:prime256v1") +
      " -nodes -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 "
      "-keyout '" +
      cert.key_path + "' -out '" + cert.cert_path + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed");
  return cert;
}

std::string TransportName(Transport t) {
  switch (t) {
    case Transport::kHttp1:
      return "Http1";
    case Transport::kHttps1:
      return "Https1";
    case Transport::kHttp2:
      return "Http2";
  }
  // Reached only for a value outside the enum; gtest would reject this as a test name.
  return "?";
}

// Plain HTTP unless a certificate path is given. transport_ is declared before tls_, so the path
// is read before tls is moved from. These certificate files stay on disk for the caller to remove.
TestServer::TestServer(const serverkit::routes::RouteInstaller& installer,
                       std::vector<std::string> trusted_proxies, TestCert tls)
    : transport_(tls.cert_path.empty() ? Transport::kHttp1 : Transport::kHttps1),
      tls_(std::move(tls)) {
  start(installer, std::move(trusted_proxies));
}

TestServer::TestServer(const serverkit::routes::RouteInstaller& installer, Transport transport,
                       const std::function<void(serverkit::http::ServerOptions&)>& tune)
    : transport_(transport) {
  if (transport == Transport::kHttp1) {
    start(installer, {}, tune);
    return;
  }
  std::string dir = (std::filesystem::temp_directory_path() / "mkb-cert-XXXXXX").string();
  // mkdtemp fills in the X characters in place, so dir holds the real path afterwards.
  if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  tls_ = MakeCert(dir);
  try {
    start(installer, {}, tune);
  } catch (...) {
    // The destructor does not run when a constructor throws, so the directory is removed here.
    std::filesystem::remove_all(dir);
    throw;
  }
  // start has copied the certificate into ca_pem_ by now; the paths in tls_ name removed files
  // from here on.
  std::filesystem::remove_all(dir);
}

void TestServer::start(const serverkit::routes::RouteInstaller& installer,
                       std::vector<std::string> trusted_proxies,
                       const std::function<void(serverkit::http::ServerOptions&)>& tune) {
  auto engine = serverkit::routes::NewRouter(trusted_proxies, Tls(), "0", installer);
  if (!engine) throw std::runtime_error(engine.error().Text());
  serverkit::http::ServerOptions options;
  options.host = "127.0.0.1";
  options.port = "0";
  options.cert_path = tls_.cert_path;
  options.key_path = tls_.key_path;
  options.io_threads = 2;
  options.worker_threads = 4;
  // Runs after the defaults are set, so tune can override each of them.
  if (tune) tune(options);
  auto server = serverkit::http::Server::Start(*engine, options);
  if (!server) throw std::runtime_error(server.error().Text());
  if (Tls()) {
    std::ifstream in(tls_.cert_path, std::ios::binary);
    ca_pem_.assign(std::istreambuf_iterator<char>(in), {});
  }
  server_ = std::move(*server);
}

// After an explicit Stop by the test, the server gets a second Stop call here.
TestServer::~TestServer() {
  if (server_) server_->Stop();
}

// Overwrites the caller's ca_pem and http2 with the server's own. If a kHttp2 server answers in
// HTTP/1.1, the result carries an error and status 0, so a silent fallback cannot pass as a
// success.
HttpResult TestServer::Fetch(std::string_view path, FetchOptions options) const {
  options.ca_pem = ca_pem_;
  options.http2 = transport_ == Transport::kHttp2;
  HttpResult res = mkbtest::Fetch(Url(path), options);
  const std::string want = options.http2 ? "2" : "1.1";
  if (res.error.empty() && res.http_version != want) {
    res.error = "answered over HTTP/" + res.http_version + ", not HTTP/" + want;
    res.status = 0;
  }
  return res;
}

HttpResult TestServer::Post(std::string_view path, std::string body, std::string_view content_type,
                            std::vector<std::string> headers) const {
  FetchOptions o;
  o.method = "POST";
  o.body = std::move(body);
  if (!content_type.empty()) headers.push_back("Content-Type: " + std::string(content_type));
  o.headers = std::move(headers);
  return Fetch(path, std::move(o));
}

// path is joined directly and must start with a slash. The TLS form uses the name localhost, which
// the free Fetch pins to the loopback address.
std::string TestServer::Url(std::string_view path) const {
  return std::string(Tls() ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(Port()) +
         std::string(path);
}

bool PrepareLibrary(const std::string& salt, const std::string& password) {
  serverkit::auth::ResetJwtSaltForTest();
  ::testing::internal::CaptureStdout();
  const bool salted = static_cast<bool>(serverkit::auth::SetJwtSalt(salt));
  marrow::utils::flags::AdminUsername = "admin";
  marrow::utils::flags::AdminPassword = password;
  const bool made = salted && static_cast<bool>(marrow::server::initDir());
  ::testing::internal::GetCapturedStdout();
  return made;
}

std::string AdminAuthorization() {
  return "Authorization: " +
         serverkit::auth::NewAdminJwt("admin", std::chrono::hours(1))->StringWithBearerPrefix();
}

}  // namespace mkbtest
