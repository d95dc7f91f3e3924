// What the server's TLS agrees to, seen from a client made with OpenSSL directly so
// the test chooses what it offers: the suites it refuses, which side orders them, how
// long a session ticket lasts, and that ALPN and both TLS versions still carry the
// protocols. The server has an RSA certificate, which alone would allow the suites
// without ECDHE.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "harness.h"
#include "serverkit/base_response/response.h"
#include "serverkit/testing/temp_work_dir.h"

namespace {

using serverkit::http::Context;

// ALPN lists in their wire form.
constexpr std::string_view kAlpnHttp1 = "\x08http/1.1";
constexpr std::string_view kAlpnH2First = "\x02h2\x08http/1.1";

struct Offer {
  int version = TLS1_2_VERSION;  // the only version offered
  std::string ciphers;           // TLS 1.2 suites; empty for OpenSSL's
  std::string suites13;          // TLS 1.3 suites; empty for OpenSSL's
  std::string_view alpn = kAlpnHttp1;
  SSL_SESSION* resume = nullptr;  // a session to resume
};

// One blocking client connection; every read gives up after five seconds.
class TlsClient {
 public:
  TlsClient(uint16_t port, const Offer& offer)
      : ctx_(SSL_CTX_new(TLS_client_method()), SSL_CTX_free) {
    SSL_CTX* ctx = ctx_.get();
    if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, offer.version) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, offer.version) != 1 ||
        (!offer.ciphers.empty() && SSL_CTX_set_cipher_list(ctx, offer.ciphers.c_str()) != 1) ||
        (!offer.suites13.empty() && SSL_CTX_set_ciphersuites(ctx, offer.suites13.c_str()) != 1)) {
      ADD_FAILURE() << "client context refused the offer " << offer.ciphers << offer.suites13;
      return;
    }
    fd_ = mkbtest::ConnectLoopback(port);
    if (fd_ < 0) return;
    timeval bound{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ssl_.reset(SSL_new(ctx));
    SSL_set_fd(ssl_.get(), fd_);
    SSL_set_tlsext_host_name(ssl_.get(), "localhost");
    SSL_set_alpn_protos(ssl_.get(), reinterpret_cast<const unsigned char*>(offer.alpn.data()),
                        static_cast<unsigned>(offer.alpn.size()));
    if (offer.resume != nullptr) SSL_set_session(ssl_.get(), offer.resume);
    connected_ = SSL_connect(ssl_.get()) == 1;
  }
  ~TlsClient() {
    ssl_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  bool Connected() const { return connected_; }
  std::string Cipher() const { return SSL_get_cipher_name(ssl_.get()); }
  bool Resumed() const { return SSL_session_reused(ssl_.get()) == 1; }
  std::string Alpn() const {
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_.get(), &proto, &len);
    return {reinterpret_cast<const char*>(proto), len};
  }

  // GET path over HTTP/1.1 with "Connection: close"; the answer as read to its end.
  // Reading it takes in the tickets a TLS 1.3 server sends after the handshake.
  std::string Get(std::string_view path) {
    const std::string request =
        "GET " + std::string(path) + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    if (SSL_write(ssl_.get(), request.data(), static_cast<int>(request.size())) <= 0) return "";
    std::string answer;
    char buf[4096];
    for (int rounds = 0; rounds < 1000; ++rounds) {
      const int n = SSL_read(ssl_.get(), buf, sizeof buf);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
    return answer;
  }

  // The session to resume with: the latest ticket the server sent.
  std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)> Session() const {
    return {SSL_get1_session(ssl_.get()), SSL_SESSION_free};
  }

 private:
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, SSL_free};
  int fd_ = -1;
  bool connected_ = false;
};

void installRoutes(serverkit::http::Engine& e) {
  namespace br = serverkit::base_response;
  e.Group("/v1").GET("/ok", [](Context& c) { c.JSON(200, br::NewResponse(br::SUCCESS).ToJson()); });
}

class TlsTest : public ::testing::Test {
 protected:
  serverkit::testing::TempWorkDir dir_;
  mkbtest::TestServer server_{
      installRoutes, {}, mkbtest::MakeCert(dir_.Path().string(), mkbtest::CertKey::kRsa)};
};

TEST_F(TlsTest, RefusesSuitesWithoutForwardSecrecyOrAead) {
  for (const char* cipher : {"AES256-GCM-SHA384", "AES128-GCM-SHA256", "AES256-SHA256",
                             "AES128-SHA", "ECDHE-RSA-AES256-SHA384", "ECDHE-RSA-AES128-SHA"}) {
    TlsClient client(server_.Port(), {.ciphers = cipher});
    EXPECT_FALSE(client.Connected()) << cipher << " was agreed";
  }
}

// The server picks from what the client offers by its own order, whatever the
// client's; ALPN still picks HTTP/2 on either version.
TEST_F(TlsTest, TheServerChoosesTheSuite) {
  struct Case {
    Offer offer;
    std::string want;
  } cases[] = {
      {{.ciphers = "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305:"
                   "ECDHE-RSA-AES256-GCM-SHA384"},
       "ECDHE-RSA-AES256-GCM-SHA384"},
      {{.ciphers = "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305"},
       "ECDHE-RSA-CHACHA20-POLY1305"},
      {{.ciphers = "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES128-GCM-SHA256"},
       "ECDHE-RSA-AES128-GCM-SHA256"},
      {{}, "ECDHE-RSA-AES256-GCM-SHA384"},
      {{.version = TLS1_3_VERSION,
        .suites13 = "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384"},
       "TLS_AES_256_GCM_SHA384"},
      {{.version = TLS1_3_VERSION}, "TLS_AES_256_GCM_SHA384"},
  };
  for (auto& c : cases) {
    const std::string label = c.offer.ciphers + c.offer.suites13;
    c.offer.alpn = kAlpnH2First;
    TlsClient client(server_.Port(), c.offer);
    ASSERT_TRUE(client.Connected()) << label;
    EXPECT_EQ(client.Cipher(), c.want) << label;
    EXPECT_EQ(client.Alpn(), "h2") << label;
  }
}

TEST_F(TlsTest, SessionTicketsLastFiveMinutesAndResume) {
  for (const int v : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    const std::string version = v == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2";
    TlsClient first(server_.Port(), {.version = v});
    ASSERT_TRUE(first.Connected()) << version;
    EXPECT_EQ(first.Get("/v1/ok").substr(0, 12), "HTTP/1.1 200") << version;
    const auto session = first.Session();
    ASSERT_NE(session, nullptr) << version;
    EXPECT_EQ(SSL_SESSION_has_ticket(session.get()), 1) << version;
    EXPECT_EQ(SSL_SESSION_get_ticket_lifetime_hint(session.get()), 300u) << version;

    TlsClient again(server_.Port(), {.version = v, .resume = session.get()});
    ASSERT_TRUE(again.Connected()) << version;
    EXPECT_TRUE(again.Resumed()) << version;
    EXPECT_EQ(again.Get("/v1/ok").substr(0, 12), "HTTP/1.1 200") << version;
  }
}

}  // namespace
