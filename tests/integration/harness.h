#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "serverkit/http/server.h"
#include "serverkit/routes/routes.h"

namespace mkbtest {

// Holds a test route's handlers until the test lets them go, so a test can keep a
// request open on purpose. A handler never waits longer than the bound.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Wait(std::chrono::seconds bound = std::chrono::seconds(20)) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, bound, [&] { return open; });
  }
  void Open() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

struct HttpResult {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string http_version;  // "1.1", "2"
  std::string error;         // libcurl's text when the transfer failed

  // First header of that name (case-insensitive); empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct FetchOptions {
  std::string method = "GET";
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  std::string ca_file;  // trust this certificate for https://localhost
  std::string ca_pem;   // or this one, given as PEM text
  bool http2 = false;   // offer HTTP/2 over TLS; otherwise only HTTP/1.1 is spoken
  // When set, the client gives up after sending this much of the body (the transfer
  // then fails): a client that goes away in the middle of an upload.
  size_t abandon_after = 0;
};

HttpResult Fetch(const std::string& url, const FetchOptions& options = {});

// A POST with a body of the given media type (none when empty) and extra header lines.
HttpResult Post(const std::string& url, std::string body,
                std::string_view content_type = "application/json",
                std::vector<std::string> headers = {});

// Sends bytes on a fresh connection and returns everything read until the server
// closes or two seconds pass without data.
std::string RawExchange(uint16_t port, const std::string& bytes);

// A plain TCP connection to 127.0.0.1 on port; -1 when it is refused. The caller
// closes it.
int ConnectLoopback(uint16_t port);
// Reads from fd until the peer closes the connection (true) or nothing comes for the
// timeout (false); what was read is appended to got when given.
bool AwaitPeerClose(int fd, std::chrono::milliseconds timeout, std::string* got = nullptr);

// A self-signed certificate for "localhost" and 127.0.0.1, made with the openssl tool,
// on a P-256 key or, for what only an RSA key allows (suites without ECDHE), a 2048-bit
// RSA one.
struct TestCert {
  std::string cert_path;
  std::string key_path;
};
enum class CertKey { kEc, kRsa };
TestCert MakeCert(const std::string& dir, CertKey key = CertKey::kEc);

// Readies the working directory as the server's start does (initDir), after setting a
// token salt and the administrator "admin" with password; what they print is
// swallowed. False when either step fails.
[[nodiscard]] bool PrepareLibrary(const std::string& salt, const std::string& password);
// The header line "Authorization: Bearer ..." of a fresh administrator token.
std::string AdminAuthorization();

// How a test talks to the server.
enum class Transport {
  kHttp1,   // HTTP/1.1 over plain TCP
  kHttps1,  // HTTP/1.1 over TLS
  kHttp2,   // HTTP/2 over TLS, chosen by ALPN
};
// "Http1", "Https1", "Http2": for parameterised test names.
std::string TransportName(Transport t);

// The real engine, built as the runner builds it, on 127.0.0.1 with an ephemeral port.
class TestServer {
 public:
  explicit TestServer(const serverkit::routes::RouteInstaller& installer,
                      std::vector<std::string> trusted_proxies = {}, TestCert tls = {});
  // For a transport; the TLS ones get a certificate of their own, made for the start
  // and kept only as PEM text afterwards (CaPem), so no file of it is left in any
  // directory a test watches. tune may change the options (limits, timeouts) before
  // the start.
  TestServer(const serverkit::routes::RouteInstaller& installer, Transport transport,
             const std::function<void(serverkit::http::ServerOptions&)>& tune = {});
  ~TestServer();

  uint16_t Port() const { return server_->Port(); }
  std::string Url(std::string_view path) const;
  bool Tls() const { return transport_ != Transport::kHttp1; }
  // The certificate to trust for the TLS transports, as PEM text.
  const std::string& CaPem() const { return ca_pem_; }
  Transport GetTransport() const { return transport_; }

  // A request over the server's transport. An answer that came over another protocol
  // than the transport's is reported as an error.
  HttpResult Fetch(std::string_view path, FetchOptions options = {}) const;
  HttpResult Post(std::string_view path, std::string body,
                  std::string_view content_type = "application/json",
                  std::vector<std::string> headers = {}) const;

  // Stops the server before the test ends, as the destructor would.
  void Stop() { server_->Stop(); }

 private:
  void start(const serverkit::routes::RouteInstaller& installer,
             std::vector<std::string> trusted_proxies,
             const std::function<void(serverkit::http::ServerOptions&)>& tune = {});

  Transport transport_ = Transport::kHttp1;
  TestCert tls_;
  std::string ca_pem_;
  std::unique_ptr<serverkit::http::Server> server_;
};

}  // namespace mkbtest
