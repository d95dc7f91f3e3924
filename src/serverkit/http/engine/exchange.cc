/*
 * Carries one request from its parsed head to a response, independent of the protocol that brought
 * it. Admit stores the route match, and the later steps depend on it: the body limit, where Feed
 * puts the bytes, whether the answer may block, and which chain Answer runs. A form route parses
 * its body on the fly and leaves either a form or an error text in the request for the handlers.
 * The free functions then settle what of the response goes on the wire.
 */
#include "serverkit/http/engine/exchange.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "serverkit/http/engine/status_text.h"
#include "serverkit/http/protocol/multipart_boundary.h"
#include "serverkit/http/protocol/multipart_parser.h"
#include "serverkit/utils/strings.h"

namespace serverkit::http::engine {

namespace {

// The target of a redirect as HTML text: it carries the query's bytes as the client
// sent them, quotes and angle brackets included.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&#34;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

Exchange::Exchange(const Engine& engine) : engine_(&engine) {}

Exchange::~Exchange() = default;

NextStep Exchange::Admit(std::optional<uint64_t> declared_length, bool body_follows) {
  match_ = engine_->Lookup(req_.method, req_.path);
  if (match_.kind == Match::kRoute) {
    for (const auto& admits : match_.route->admission) {
      // The first check that refuses ends admission before a form parser is made. Answer still
      // runs the route's chain for such a request, so the refusal itself has to come from there.
      if (!admits(req_)) {
        req_.refused_at_admission = true;
        return NextStep::kAnswer;
      }
    }
    if (match_.route->options.multipart) startForm();
  }
  // A length equal to the limit passes. A body without a declared length passes too, so the limit
  // has to be applied again while its bytes arrive.
  if (declared_length && *declared_length > BodyLimit()) return NextStep::kTooLarge;
  if (body_follows && utils::EqualsFoldAscii(req_.headers.Get("Expect"), "100-continue")) {
    return NextStep::kContinue;
  }
  return NextStep::kReadBody;
}

uint64_t Exchange::BodyLimit() const {
  // A redirect has no route of its own here, so it gets the same limit as a request that matches
  // nothing.
  return match_.kind == Match::kRoute ? match_.route->options.body_limit : kNotFoundBodyLimit;
}

// A form route: the body goes to the multipart parser as it arrives, or nowhere when
// the request is not a form.
void Exchange::startForm() {
  // Set before the checks below, so that a body which turns out not to be a form is discarded by
  // Feed instead of piling up in the request's body.
  form_route_ = true;
  if (!utils::EqualsFoldAscii(req_.MediaType(), "multipart/form-data")) {
    req_.form_error = "request Content-Type isn't multipart/form-data";
    return;
  }
  auto boundary = MultipartBoundary(req_.headers.Get("Content-Type"));
  if (!boundary) {
    req_.form_error = boundary.error().Text();
    return;
  }
  form_parser_ = std::make_unique<MultipartStreamParser>(*boundary);
}

void Exchange::Feed(std::string_view bytes) {
  if (!form_route_) {
    req_.body.append(bytes);
    return;
  }
  if (!form_parser_ || bytes.empty()) return;
  if (auto st = form_parser_->Write(bytes); !st) {
    req_.form_error = st.error().Text();
    // Without a parser, Feed ignores the rest of the body while the caller goes on reading it; the
    // first error is the one the handlers see.
    form_parser_.reset();
  }
}

void Exchange::EndBody() {
  if (!form_route_) return;
  // Makes a second call harmless, and StreamsForm is false from here on. If no parser is left, the
  // error recorded earlier stands.
  form_route_ = false;
  if (!form_parser_) return;
  auto form = form_parser_->Finish();
  form_parser_.reset();
  if (form) {
    req_.form = std::make_shared<const MultipartForm>(std::move(*form));
  } else {
    req_.form_error = form.error().Text();
  }
}

bool Exchange::Blocking() const {
  return match_.kind == Match::kRoute && match_.route->options.blocking &&
         !req_.refused_at_admission;
}

Response Exchange::Answer() {
  if (match_.kind == Match::kRedirect) {
    Response res;
    const bool get = req_.method == "GET";
    // Clients may turn a 301 into a GET, which is fine for a GET; 307 obliges them to repeat the
    // method and body.
    res.status = get ? 301 : 307;
    std::string location = engine_->RedirectTarget(req_);
    if (get) {
      res.headers.Set("Content-Type", "text/html; charset=utf-8");
      res.body =
          fmt::format("<a href=\"{}\">{}</a>.\n\n", htmlEscape(location), StatusText(res.status));
    }
    // Must come after the body is built, because the move empties location.
    res.headers.Set("Location", std::move(location));
    return res;
  }
  const Route* route = match_.kind == Match::kRoute ? match_.route : nullptr;
  const HandlersChain& chain = route ? route->chain : engine_->NotFoundChain();
  Context ctx(req_, chain, &engine_->Resolver());
  if (route != nullptr && route->wildcard) ctx.SetParam(route->param_name, match_.param);
  // Set before the chain runs, so a not-found handler can still choose another status.
  if (route == nullptr) ctx.Status(404);
  ctx.Next();
  return std::move(ctx.Res());
}

std::optional<uint64_t> DeclaredLength(const Headers& headers) {
  const std::string_view length = headers.Get("Content-Length");
  uint64_t declared = 0;
  // An empty, non-numeric or negative value, or one too large for 64 bits, counts as no declared
  // length.
  if (length.empty() ||
      std::from_chars(length.data(), length.data() + length.size(), declared).ec != std::errc()) {
    return std::nullopt;
  }
  return declared;
}

uint64_t BodySize(const Response& res) { return res.file ? res.file->Size() : res.body.size(); }

Outgoing PrepareResponse(Response& res, bool head_request) {
  Outgoing out;
  if (res.stream) {
    if (!res.headers.Has("Content-Type")) {
      res.headers.Set("Content-Type", "application/octet-stream");
    }
    out.streamed = true;
    out.sends_body = !head_request && !BodilessStatus(res.status);
    // Nobody will take from this stream, so without the cancel its producer would fill the buffer
    // and then wait out the idle limit.
    if (!out.sends_body) res.stream->Cancel();
    return out;
  }
  out.with_length = !BodilessStatus(res.status);
  out.length = BodySize(res);
  if (out.with_length && out.length > 0 && !res.headers.Has("Content-Type")) {
    res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  }
  // A HEAD answer with a 5-byte body has with_length true and length 5 but sends nothing; a 204
  // with the same body has neither a length field nor a body.
  out.sends_body = out.with_length && !head_request && out.length > 0;
  return out;
}

bool SendsField(std::string_view name, unsigned version) {
  if (version != 20) return true;
  // Compared without regard to case, since handlers may spell field names as they like.
  for (std::string_view f : {"connection", "keep-alive", "proxy-connection", "transfer-encoding",
                             "upgrade", "content-length"}) {
    if (utils::EqualsFoldAscii(name, f)) return false;
  }
  return true;
}

bool HasLineBreak(std::string_view value) {
  // One pass; find_first_of would search the two-byte set once per byte of value.
  return std::any_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n'; });
}

void AppendFieldValue(std::string& out, std::string_view value) {
  if (!HasLineBreak(value)) {
    out.append(value);
    return;
  }
  // Replaced one for one, so the length stays the same: "a\r\nb" becomes "a", two spaces, "b".
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

Response FailureResponse(int status) {
  Response res;
  res.status = status;
  res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  res.body = fmt::format("{} {}", status, FailureText(status));
  return res;
}

}  // namespace serverkit::http::engine
