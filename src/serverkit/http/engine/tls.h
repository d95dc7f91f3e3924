#pragma once

#include <openssl/ssl.h>

#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "serverkit/error/error.h"

namespace serverkit::http::engine {

// The ALPN name of HTTP/2 over TLS.
inline constexpr std::string_view kH2Protocol = "h2";

// The server's TLS context: TLS 1.2 or later, the certificate chain and key from
// these PEM files, and ALPN that picks HTTP/2 when the client offers it, else
// HTTP/1.1. The server's order picks the suite; TLS 1.2 offers only ECDHE with AEAD
// ciphers; sessions and their tickets last 300 s. Errors read "open <path>: <reason>",
// or tell that OpenSSL offers none of those suites.
[[nodiscard]] Result<boost::asio::ssl::context> MakeTlsContext(const std::string& cert_path,
                                                               const std::string& key_path);

// Whether the client chose HTTP/2 by ALPN in the handshake just made on ssl.
bool NegotiatedH2(SSL* ssl);

}  // namespace serverkit::http::engine
