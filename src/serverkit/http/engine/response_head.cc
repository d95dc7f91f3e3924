/*
 * Builds a response head in one pass, status line first and blank line last, only ever appending,
 * so bytes already in the caller's buffer stay ahead of it.
 */
#include "serverkit/http/engine/response_head.h"

#include "serverkit/http/engine/status_text.h"
#include "serverkit/http/protocol/http_date.h"

namespace serverkit::http::engine {

void AppendHead(std::string& out, unsigned version, const Response& res, bool keep_alive,
                const Outgoing& outgoing) {
  out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  out.append(std::to_string(res.status)).push_back(' ');
  out.append(StatusText(res.status)).append("\r\n");
  for (const auto& [name, value] : res.headers.All()) {
    if (!SendsField(name, version)) continue;
    out.append(name).append(": ");
    AppendFieldValue(out, value);
    out.append("\r\n");
  }
  out.append("Date: ").append(HttpDateNow()).append("\r\n");
  if (outgoing.with_length) {
    out.append("Content-Length: ").append(std::to_string(outgoing.length)).append("\r\n");
  }
  // A stream's end is its last chunk; HTTP/1.0 knows no chunks, and reads to the close.
  if (outgoing.streamed && version != 10) out.append("Transfer-Encoding: chunked\r\n");
  // HTTP/1.1 persists by default and HTTP/1.0 closes, so 1.1 with keep_alive true gets no
  // Connection line here, while 1.0 must say keep-alive.
  if (!keep_alive) {
    out.append("Connection: close\r\n");
  } else if (version == 10) {
    out.append("Connection: keep-alive\r\n");
  }
  // The empty line ends the head even when no field precedes it.
  out.append("\r\n");
}

}  // namespace serverkit::http::engine
