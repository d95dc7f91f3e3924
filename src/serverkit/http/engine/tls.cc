#include "serverkit/http/engine/tls.h"

#include <fmt/format.h>

namespace serverkit::http::engine {

namespace asio = boost::asio;

namespace {

// ALPN with the server's preference: HTTP/2, else HTTP/1.1; a client that offers
// neither goes on without ALPN and speaks HTTP/1.1.
int alpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  // Each name follows a byte with its length, 2 and 8. The subtraction drops the literal's closing
  // NUL, leaving 12 bytes.
  static const unsigned char kProtocols[] = "\x02h2\x08http/1.1";
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kProtocols, sizeof kProtocols - 1, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    // OpenSSL may point selected at a fallback even without a match, so it is not passed on here.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// TLS 1.2 suites: only ECDHE key exchange (forward secrecy) with an AEAD cipher, in
// the order OpenSSL gives its TLS 1.3 suites (AES-256-GCM, ChaCha20-Poly1305,
// AES-128-GCM), for either kind of certificate key. These are also the suites HTTP/2
// accepts over TLS 1.2. TLS 1.3 keeps OpenSSL's own suites.
constexpr char kTls12Ciphers[] =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";

// How long a session, and the ticket that carries it, can be resumed: a ticket that
// leaks opens its connection's keys for no longer than this.
constexpr long kSessionLifetimeSeconds = 300;

}  // namespace

Result<asio::ssl::context> MakeTlsContext(const std::string& cert_path,
                                          const std::string& key_path) {
  asio::ssl::context tls(asio::ssl::context::tls_server);
  tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                  asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                  asio::ssl::context::no_tlsv1_1);
  // The server's order decides among the suites a client offers, for TLS 1.3 too.
  SSL_CTX_set_options(tls.native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_set_cipher_list(tls.native_handle(), kTls12Ciphers) != 1) {
    return Fail("TLS: this OpenSSL has none of the server's TLS 1.2 suites");
  }
  SSL_CTX_set_timeout(tls.native_handle(), kSessionLifetimeSeconds);
  boost::system::error_code ec;
  tls.use_certificate_chain_file(cert_path, ec);
  if (ec) return Fail(fmt::format("open {}: {}", cert_path, ec.message()));
  tls.use_private_key_file(key_path, asio::ssl::context::pem, ec);
  if (ec) return Fail(fmt::format("open {}: {}", key_path, ec.message()));
  SSL_CTX_set_alpn_select_cb(tls.native_handle(), alpnSelect, nullptr);
  return tls;
}

bool NegotiatedH2(SSL* ssl) {
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &len);
  // proto stays null when no protocol was agreed; the name has no closing NUL, so len bounds it.
  return proto != nullptr &&
         std::string_view(reinterpret_cast<const char*>(proto), len) == kH2Protocol;
}

}  // namespace serverkit::http::engine
