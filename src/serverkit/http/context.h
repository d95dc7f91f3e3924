#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "serverkit/http/body_stream.h"
#include "serverkit/http/file_body.h"
#include "serverkit/http/request.h"

namespace serverkit::http {

class Context;
class ClientIpResolver;

// Middleware and handlers share one signature; a middleware calls Next() to run the
// rest of the chain (or returns, letting the chain go on), or Abort() to stop it.
using Handler = std::function<void(Context&)>;
using HandlersChain = std::vector<Handler>;

// The response a chain builds. The engine writes it once the chain is done, with a
// Content-Length of the body it sends.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body instead of `body`: streamed from an open file (ServeFile).
  std::unique_ptr<FileBody> file;
  // When set, the body instead of either: made while it is sent, of a length not known
  // before (see BodyStream).
  std::shared_ptr<BodyStream> stream;
};

// Per-request state: the request, the response being built, a small key-value store
// and the position in the handler chain.
class Context {
 public:
  Context(Request& request, const HandlersChain& chain, const ClientIpResolver* resolver)
      : request_(request), chain_(&chain), resolver_(resolver) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  Request& Req() { return request_; }
  const Request& Req() const { return request_; }
  Response& Res() { return response_; }

  // Runs the handlers after the current one. Safe to call from a middleware that
  // wants to act after the rest of the chain (the request logger does).
  void Next();
  void Abort() { index_ = kAborted; }
  bool IsAborted() const { return index_ >= kAborted; }
  void AbortWithStatus(int status) {
    response_.status = status;
    Abort();
  }

  void Set(std::string key, std::string value);
  // nullptr when the key was never set.
  const std::string* Get(std::string_view key) const;

  // A named route parameter (the catch-all tail of a wildcard route), empty if none.
  std::string_view Param(std::string_view name) const;
  void SetParam(std::string name, std::string value) {
    params_.emplace_back(std::move(name), std::move(value));
  }

  // Answers with a body (in place of any file body); the content type is kept when a
  // handler already set one.
  void JSON(int status, std::string body);
  void Data(int status, std::string_view content_type, std::string body);
  void Status(int status) { response_.status = status; }

  // The client's address: the peer, or for a trusted proxy the address it forwards.
  std::string ClientIP() const;

 private:
  static constexpr size_t kAborted = static_cast<size_t>(-1) / 2;

  Request& request_;
  Response response_;
  const HandlersChain* chain_;
  const ClientIpResolver* resolver_;
  size_t index_ = static_cast<size_t>(-1);  // Next() moves to 0 first
  std::vector<std::pair<std::string, std::string>> keys_;
  std::vector<std::pair<std::string, std::string>> params_;
};

}  // namespace serverkit::http
