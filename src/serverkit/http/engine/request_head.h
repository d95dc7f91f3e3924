#pragma once

#include <string_view>

#include <tl/expected.hpp>

#include "serverkit/http/request.h"

namespace serverkit::http::engine {

// How the body of an HTTP/1.1 request that passed CheckRequestHead is delimited.
enum class BodyFraming {
  kNone,     // no body
  kLength,   // Content-Length bytes
  kChunked,  // the chunked coding, and nothing else
};

// Why a request head is refused: the status of the answer and its text (FailureText).
// The connection closes after the answer, since what follows the head on it cannot be
// told apart from a further request.
struct HeadRejection {
  int status = 400;
  std::string_view reason = "Bad Request";
};

// The checks an HTTP/1.1 head must pass before its body is read, made on the head
// as the parser left it in req (method, target, version, fields in arrival order):
//   - Transfer-Encoding, across all its fields: "chunked" listed more than once or
//     not last, an empty list or list element, or any coding on an HTTP/1.0 request
//     is 400; a coding other than chunked is 501 (the server implements no other);
//     Transfer-Encoding beside Content-Length is 400;
//   - Host missing on HTTP/1.1, or given more than once: 400;
//   - a target that is not a path, an absolute URL or "*", or a path with a bad
//     percent escape: 400.
// On success req.path and req.raw_query are set. Socket-free, so the fuzz target
// runs the same checks as the session.
[[nodiscard]] tl::expected<BodyFraming, HeadRejection> CheckRequestHead(Request& req);

}  // namespace serverkit::http::engine
