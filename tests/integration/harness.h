#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "serverkit/http/server.h"
#include "serverkit/routes/routes.h"

namespace mkbtest {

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
};

HttpResult Fetch(const std::string& url, const FetchOptions& options = {});

// A POST with a body of the given media type (none when empty) and extra header lines.
HttpResult Post(const std::string& url, std::string body,
                std::string_view content_type = "application/json",
                std::vector<std::string> headers = {});

// Sends bytes on a fresh connection and returns everything read until the server
// closes or two seconds pass without data.
std::string RawExchange(uint16_t port, const std::string& bytes);

// A self-signed certificate for "localhost" and 127.0.0.1, made with the openssl tool.
struct TestCert {
  std::string cert_path;
  std::string key_path;
};
TestCert MakeCert(const std::string& dir);

// The real engine, built as the runner builds it, on 127.0.0.1 with an ephemeral port.
class TestServer {
 public:
  explicit TestServer(const serverkit::routes::RouteInstaller& installer,
                      std::vector<std::string> trusted_proxies = {}, TestCert tls = {});
  ~TestServer();

  uint16_t Port() const { return server_->Port(); }
  std::string Url(std::string_view path) const;
  bool Tls() const { return !tls_.cert_path.empty(); }
  const TestCert& Cert() const { return tls_; }

 private:
  TestCert tls_;
  std::unique_ptr<serverkit::http::Server> server_;
};

}  // namespace mkbtest
