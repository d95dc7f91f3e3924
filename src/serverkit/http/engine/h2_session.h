#pragma once

#include "serverkit/http/engine/exchange.h"
#include "serverkit/http/engine/server_impl.h"

namespace serverkit::http {

// Serves a TLS connection that negotiated HTTP/2, from just after the handshake to
// its close, on the io_context the stream belongs to: H2Connection speaks the
// protocol, the session carries its frames.
void StartH2Session(Server::Impl& server, SslStream stream, Peer peer);

}  // namespace serverkit::http
