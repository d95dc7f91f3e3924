#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "serverkit/http/context.h"
#include "serverkit/http/router.h"

namespace serverkit::http {

class MultipartStreamParser;

// The body limit of a request that matches no route: it may still carry a body, which
// is read and dropped.
inline constexpr uint64_t kNotFoundBodyLimit = 8u << 20;

// One request on its way through the engine, whatever protocol carried it: the route
// it matched, its body or the multipart form the body streams into, and the chain
// that answers it. The HTTP/1.1 and HTTP/2 sessions drive it the same way: fill Req()
// from the header, Begin(), Feed() the body as it arrives, EndBody(), then Answer()
// (on the worker pool when Blocking()). Not thread-safe; one thread at a time.
class Exchange {
 public:
  explicit Exchange(const Engine& engine);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  Request& Req() { return req_; }

  // Looks the route up once the header is in Req() and runs its admission checks.
  // False when one refused the request: its body is never read, and Answer() runs
  // the chain at once without it, where the guard the check mirrors refuses it.
  bool Begin();
  // The largest body this request may have; a larger one is answered with 413.
  uint64_t BodyLimit() const;
  // Body bytes as they arrive: a form route's go to the multipart parser, which keeps
  // only what its limits allow in memory; any other route's are appended to the body.
  void Feed(std::string_view bytes);
  // Whether the body goes to a multipart parser rather than to Request::body.
  bool StreamsForm() const { return form_route_; }
  // The body is complete: a form route's form (or why there is none) is set.
  void EndBody();

  // Whether Answer() runs handlers that may block, and so belongs on the worker pool.
  // Redirects and requests refused at admission are answered where they are.
  bool Blocking() const;
  // The response: the trailing-slash redirect (before any middleware, not logged), or
  // the matched route's chain, or the not-found chain.
  Response Answer();
  // Drops the form once the answer is made, so its temporary files go at once.
  void ReleaseForm() { req_.form.reset(); }

 private:
  void startForm();

  const Engine* engine_;
  Request req_;
  Match match_;
  bool form_route_ = false;
  std::unique_ptr<MultipartStreamParser> form_parser_;
};

// Whether a response with this status carries no body: 1xx, 204 and 304.
inline bool BodilessStatus(int status) {
  return status == 204 || status == 304 || (status >= 100 && status < 200);
}

// The length of the body a response carries: its file or its string.
uint64_t BodySize(const Response& res);

// Gives a response with a body and no Content-Type the plain-text type.
void DefaultContentType(Response& res);

// The plain-text answer to a request the engine could not take ("413 Request Entity
// Too Large"), made without running any chain.
Response FailureResponse(int status, std::string_view text);

}  // namespace serverkit::http
