#pragma once

#include <string>

#include "serverkit/http/context.h"
#include "serverkit/http/engine/exchange.h"

namespace serverkit::http::engine {

// Appends the status line and header block of an HTTP/1.1 (or 1.0) response: the
// handler's fields as AppendFieldValue writes them, then Date, the Content-Length of
// `outgoing` (or, for a stream over HTTP/1.1, the chunked transfer coding), and
// Connection when it differs from the version's default.
void AppendHead(std::string& out, unsigned version, const Response& res, bool keep_alive,
                const Outgoing& outgoing);

}  // namespace serverkit::http::engine
