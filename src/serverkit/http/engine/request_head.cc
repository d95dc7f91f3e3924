#include "serverkit/http/engine/request_head.h"

#include "serverkit/http/engine/status_text.h"
#include "serverkit/utils/strings.h"

namespace serverkit::http::engine {

namespace {

using utils::EqualsFoldAscii;

tl::unexpected<HeadRejection> rejection(int status) {
  return tl::unexpected(HeadRejection{status, FailureText(status)});
}

tl::unexpected<HeadRejection> badRequest() { return rejection(400); }

}  // namespace

tl::expected<BodyFraming, HeadRejection> CheckRequestHead(Request& req) {
  size_t hosts = 0;
  bool has_length = false;
  bool has_coding = false;
  // The combined Transfer-Encoding list, element by element: chunked must come once
  // and last, so once it is seen nothing may follow.
  bool chunked_last = false;
  bool other_coding = false;
  for (const auto& [name, value] : req.headers.All()) {
    if (EqualsFoldAscii(name, "Host")) {
      ++hosts;
    } else if (EqualsFoldAscii(name, "Content-Length")) {
      has_length = true;
    } else if (EqualsFoldAscii(name, "Transfer-Encoding")) {
      has_coding = true;
      std::string_view rest = value;
      while (true) {
        const auto comma = rest.find(',');
        const std::string_view element = utils::TrimBlanks(rest.substr(0, comma));
        // An empty element is legal list syntax, but here it only blurs what the
        // last coding is; no client sends one.
        if (element.empty()) return badRequest();
        if (chunked_last) return badRequest();  // chunked twice, or not last
        if (EqualsFoldAscii(element, "chunked")) {
          chunked_last = true;
        } else {
          other_coding = true;
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  if (has_coding) {
    // HTTP/1.0 has no transfer codings: its framing cannot be trusted.
    if (req.version == 10) return badRequest();
    if (other_coding) {
      // A coding after chunked was refused above; one before it, or instead of it,
      // is one this server cannot decode.
      return rejection(501);
    }
    if (has_length) return badRequest();
  }
  if (hosts > 1 || (hosts == 0 && req.version == 11)) return badRequest();
  if (!SplitTarget(req.target, req)) return badRequest();
  if (has_coding) return BodyFraming::kChunked;
  return has_length ? BodyFraming::kLength : BodyFraming::kNone;
}

}  // namespace serverkit::http::engine
