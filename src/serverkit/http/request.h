#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace serverkit::http {

class MultipartForm;

// Header fields in arrival order; names compare without regard to letter case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // Value of the first field with this name, empty when there is none.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of this name with one.
  void Set(std::string_view name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  const std::vector<Field>& All() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// One request as the engine hands it to the middleware chain, whatever the protocol.
struct Request {
  std::string method;
  std::string target;     // the request target as it arrived
  std::string path;       // the target's path, percent-decoded
  std::string raw_query;  // the target's query without "?", still encoded
  Headers headers;
  std::string body;
  std::string remote_ip;  // the peer's address, without port
  uint16_t remote_port = 0;
  bool tls = false;
  unsigned version = 11;  // 10, 11 or 20
  // Set when the route's admission check refused the request before its body was
  // read; the guards then refuse it as well, whatever the clock says by now.
  bool refused_at_admission = false;
  // What the first check of the request's credentials found, for every later check of
  // the same request (its admission check, its guards, a handler) to reuse instead of
  // verifying them again. The engine only carries it; its content belongs to whoever
  // checks credentials. Mutable because admission checks see a const Request.
  mutable std::any verified_credentials;
  // For routes that take a streamed multipart form: the form parsed while the body
  // arrived (body then stays empty), or why there is none.
  std::shared_ptr<const MultipartForm> form;
  std::string form_error;

  // The media type: the Content-Type up to its first ";" or space.
  std::string_view MediaType() const;
};

// Fills path and raw_query from a request target: a path, an absolute URL or "*".
// False for any other form, or a path with a malformed percent escape.
bool SplitTarget(std::string_view target, Request& req);

}  // namespace serverkit::http
