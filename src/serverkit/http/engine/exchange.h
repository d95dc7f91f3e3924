#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "serverkit/http/context.h"
#include "serverkit/http/router.h"

namespace serverkit::http {
class MultipartStreamParser;
}

namespace serverkit::http::engine {

// The body limit of a request that matches no route: it may still carry a body, which
// is read and dropped.
inline constexpr uint64_t kNotFoundBodyLimit = 8u << 20;

// The client at the other end of a connection, as requests report it.
struct Peer {
  std::string ip;  // without the port; an IPv4-mapped IPv6 address in its IPv4 form
  uint16_t port = 0;
};

// How a request goes on once its head is in and Exchange::Admit has looked at it.
enum class NextStep {
  kAnswer,    // refused at admission: answer at once; the body is never read
  kTooLarge,  // its declared length is past the route's limit: FailureResponse(413)
  kReadBody,  // read the body, then answer
  kContinue,  // the same, after an interim "100 Continue" the client waits for
};

// One request on its way through the engine, whatever protocol carried it: the route
// it matched, its body or the multipart form the body streams into, and the chain
// that answers it. The HTTP/1.1 and HTTP/2 sessions drive it the same way: fill Req()
// from the head, Admit(), Feed() the body as it arrives, EndBody(), then Answer() (on
// the worker pool when Blocking()). Not thread-safe; one thread at a time.
class Exchange {
 public:
  explicit Exchange(const Engine& engine);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  Request& Req() { return req_; }

  // Looks the route up once the head is in Req() and decides what comes next: its
  // admission checks first (a refused request is answered without its body, by the
  // guard the check mirrors), then the length the client declared, if any, against
  // the route's body limit, then whether the client waits for "100 Continue" before
  // sending a body (body_follows: one is still to come).
  NextStep Admit(std::optional<uint64_t> declared_length, bool body_follows);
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

// The Content-Length an HTTP/2 request declares, when it gives a number. (HTTP/1.1
// takes it from its parser, which has checked it.)
std::optional<uint64_t> DeclaredLength(const Headers& headers);

// ---- responses, as both protocols send them ----

// Whether a response with this status carries no body: 1xx, 204 and 304.
inline bool BodilessStatus(int status) {
  return status == 204 || status == 304 || (status >= 100 && status < 200);
}

// The length of the body a response carries: its file or its string.
uint64_t BodySize(const Response& res);

// What goes out of a response once its handler is done.
struct Outgoing {
  bool with_length = false;  // a Content-Length goes out: all but the bodiless statuses
  uint64_t length = 0;       // its value, also for HEAD
  bool sends_body = false;   // body bytes go out: not for HEAD, a bodiless status or none
  bool streamed = false;     // the body is a stream, of no length known before
};

// Readies a response for sending: a body without a Content-Type gets the plain-text
// type; then what goes out of it, in answer to a HEAD request or not. A stream body
// that will not be sent (HEAD, a bodiless status) is cancelled here.
Outgoing PrepareResponse(Response& res, bool head_request);

// Whether a header field a handler set goes out on a connection of this version (11
// or 20). HTTP/2 leaves out the fields that steer an HTTP/1.1 connection, which it
// forbids, and Content-Length, which the engine writes from the body it sends.
// HTTP/1.1 sends every field as it was set: the engine adds its own Content-Length
// and Connection after them.
bool SendsField(std::string_view name, unsigned version);
// Whether a field value holds a CR or LF, which AppendFieldValue replaces.
bool HasLineBreak(std::string_view value);
// Appends a field value as it was set, less any CR or LF (each becomes a space), so
// no handler can split a response or slip in a field.
void AppendFieldValue(std::string& out, std::string_view value);

// The plain-text answer to a request the engine could not take ("413 Request Entity
// Too Large"), made without running any chain.
Response FailureResponse(int status);

}  // namespace serverkit::http::engine
