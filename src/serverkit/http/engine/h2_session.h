#pragma once

#include "serverkit/http/engine/exchange.h"
#include "serverkit/http/engine/server_state.h"

namespace serverkit::http::engine {

// Serves a TLS connection that negotiated HTTP/2, from just after the handshake to
// its close, on the io_context the stream belongs to: H2Connection speaks the
// protocol, the session carries its frames.
void StartH2Session(ServerState& server, SslStream stream, Peer peer);

}  // namespace serverkit::http::engine
