#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "serverkit/http/engine/server_impl.h"

namespace serverkit::http {

// The ALPN name of HTTP/2 over TLS.
inline constexpr std::string_view kH2Protocol = "h2";

// Serves a TLS connection that negotiated HTTP/2, from just after the handshake to
// its close, on the io_context the stream belongs to. Every stream becomes one
// Request through the same route lookup, admission checks, body limits, multipart
// streaming, worker hand-off and chain as on HTTP/1.1.
void StartH2Session(Server::Impl& server, SslStream stream, std::string remote_ip,
                    uint16_t remote_port);

}  // namespace serverkit::http
