#include "serverkit/http/engine/server.h"

#include <openssl/ssl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "serverkit/http/engine/exchange.h"
#include "serverkit/http/engine/h2_session.h"
#include "serverkit/http/engine/request_head.h"
#include "serverkit/http/engine/server_impl.h"

namespace serverkit::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

std::string_view HttpDateNow() {
  thread_local time_t cached_second = 0;
  thread_local char buf[40];
  thread_local size_t len = 0;
  const time_t now = ::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_second = now;
  }
  return {buf, len};
}

namespace {

// The pause before accepting again after an accept error: doubled while the errors
// go on, within these bounds.
constexpr std::chrono::milliseconds kAcceptBackoffMin{5};
constexpr std::chrono::milliseconds kAcceptBackoffMax{500};
// A file body over TLS is read and encrypted this much at a time.
constexpr size_t kChunkSize = 64 * 1024;
// Bytes a plain connection may send from a file before it lets the other
// connections of its thread run.
constexpr size_t kTurnBudget = 1u << 20;

std::string_view statusText(int status) {
  return bhttp::obsolete_reason(static_cast<bhttp::status>(status));
}

std::string ipText(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  }
  return addr.to_string();
}

// A request the client sent wrong, as opposed to a connection that went away.
bool isParseError(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// System errors in the conventional lower-case form: "address already in use".
std::string errText(const beast::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return ErrnoText(ec.value());
  return ec.message();
}

// ALPN with the server's preference: HTTP/2, else HTTP/1.1; a client that offers
// neither goes on without ALPN and speaks HTTP/1.1.
int alpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  static const unsigned char kProtocols[] = "\x02h2\x08http/1.1";
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kProtocols, sizeof kProtocols - 1, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

bool negotiatedH2(SslStream& stream) {
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &proto, &len);
  return proto != nullptr &&
         std::string_view(reinterpret_cast<const char*>(proto), len) == kH2Protocol;
}

// Appends the status line and header block of a response. Values are written as they
// are, less any CR or LF, so no handler can split a response.
void appendHead(std::string& out, unsigned version, const Response& res, bool keep_alive,
                bool with_length, size_t length) {
  out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  out.append(std::to_string(res.status)).push_back(' ');
  out.append(statusText(res.status)).append("\r\n");
  for (const auto& [name, value] : res.headers.All()) {
    out.append(name).append(": ");
    if (value.find_first_of("\r\n") == std::string::npos) {
      out.append(value);
    } else {
      for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
    }
    out.append("\r\n");
  }
  out.append("Date: ").append(HttpDateNow()).append("\r\n");
  if (with_length) out.append("Content-Length: ").append(std::to_string(length)).append("\r\n");
  if (!keep_alive) {
    out.append("Connection: close\r\n");
  } else if (version == 10) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
}

// One connection. Its time limits are kept as a single deadline that a once-a-second
// watchdog checks, so moving from one phase to the next costs no timer update.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, SslStream>;

  Session(Server::Impl& server, Stream stream)
      : server_(server),
        slot_(server),
        stream_(std::move(stream)),
        watchdog_(stream_.get_executor()) {}

  void Start() {
    beast::error_code ec;
    const auto ep = socket().remote_endpoint(ec);
    if (!ec) {
      remote_ip_ = ipText(ep);
      remote_port_ = ep.port();
    }
    armWatchdog();
    if constexpr (kTls) {
      setDeadline(server_.options.handshake_timeout);
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code e) {
                                if (e) return self->close();
                                if (negotiatedH2(self->stream_)) return self->handOver();
                                self->waitForRequest();
                              });
    } else {
      waitForRequest();
    }
  }

 private:
  tcp::socket& socket() { return beast::get_lowest_layer(stream_); }

  // The connection speaks HTTP/2 from here on: the stream moves to an HTTP/2 session
  // on the same io_context, and this object is done.
  void handOver() {
    if constexpr (kTls) {
      closed_ = true;
      watchdog_.cancel();
      StartH2Session(server_, std::move(stream_), std::move(remote_ip_), remote_port_);
    }
  }

  void setDeadline(std::chrono::seconds d) { deadline_ = std::chrono::steady_clock::now() + d; }
  void clearDeadline() { deadline_ = std::chrono::steady_clock::time_point::max(); }

  void armWatchdog() {
    watchdog_.expires_after(std::chrono::seconds(1));
    watchdog_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return;
      if (std::chrono::steady_clock::now() >= self->deadline_) {
        // Cancels whatever is pending; its handler then finishes the session.
        self->closeSocket();
        return;
      }
      self->armWatchdog();
    });
  }

  // A kept-alive connection may sit idle for idle_timeout; once the first byte of a
  // request is in, the header must be complete within header_timeout.
  void waitForRequest() {
    if (buffer_.size() > 0) return readHeader();
    setDeadline(server_.options.idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->close();
                              self->buffer_.commit(n);
                              self->readHeader();
                            });
  }

  void readHeader() {
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(server_.options.header_limit));
    // The route is not known before the header is in; until then, the largest limit
    // of any route applies.
    parser_->body_limit(std::max(kNotFoundBodyLimit, server_.engine->MaxBodyLimit()));
    setDeadline(server_.options.header_timeout);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) {
      return fail(431, "Request Header Fields Too Large");
    }
    // A declared length past every route's limit is refused while the header is read.
    if (ec == bhttp::error::body_limit) return fail(413, "Request Entity Too Large");
    if (ec) {
      if (isParseError(ec)) return fail(400, "Bad Request");
      return close();
    }
    auto& msg = parser_->get();
    version_ = msg.version() == 10 ? 10 : 11;
    head_request_ = msg.method() == bhttp::verb::head;
    ex_.emplace(*server_.engine);
    Request& req = ex_->Req();
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = version_;
    req.remote_ip = remote_ip_;
    req.remote_port = remote_port_;
    req.tls = kTls;
    for (const auto& field : msg) {
      req.headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    const auto framing = CheckRequestHead(req);
    if (!framing) return fail(framing.error().status, framing.error().reason);
    // The parser reads the body by its own reading of the head. Should the two ever
    // differ, the body's end is in doubt, and the next request on the connection with it.
    if ((*framing == BodyFraming::kChunked) != parser_->chunked() ||
        (*framing == BodyFraming::kLength) != parser_->content_length().has_value()) {
      return fail(400, "Bad Request");
    }

    if (!ex_->Begin()) {
      // The guard answers on this thread without the body, which is never read; a
      // connection with an unread body cannot be reused, so it then closes.
      keep_alive_ = parser_->is_done() && parser_->get().keep_alive();
      parser_.reset();
      clearDeadline();
      return write(ex_->Answer());
    }
    const uint64_t limit = ex_->BodyLimit();
    parser_->body_limit(limit);
    if (const auto length = parser_->content_length(); length && *length > limit) {
      return fail(413, "Request Entity Too Large");
    }
    if (!parser_->is_done() && beast::iequals(msg[bhttp::field::expect], "100-continue")) {
      setDeadline(server_.options.write_timeout);
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      return asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                               [self = this->shared_from_this()](beast::error_code e, size_t) {
                                 if (e) return self->close();
                                 self->readBody();
                               });
    }
    readBody();
  }

  // The body is read piece by piece so that the deadline measures silence, not the
  // length of an upload.
  void readBody() {
    feedForm();
    if (parser_->is_done()) return onRequest();
    setDeadline(server_.options.body_idle_timeout);
    bhttp::async_read_some(stream_, buffer_, *parser_,
                           [self = this->shared_from_this()](beast::error_code ec, size_t) {
                             if (ec == bhttp::error::body_limit) {
                               return self->fail(413, "Request Entity Too Large");
                             }
                             if (ec == bhttp::error::need_buffer) return self->readBody();
                             if (ec) {
                               if (isParseError(ec)) return self->fail(400, "Bad Request");
                               return self->close();
                             }
                             self->readBody();
                           });
  }

  // A form route's body goes to the multipart parser piece by piece, as it arrives.
  void feedForm() {
    if (!ex_->StreamsForm()) return;
    std::string& body = parser_->get().body();
    ex_->Feed(body);
    body.clear();
  }

  void onRequest() {
    keep_alive_ = parser_->get().keep_alive();
    if (!ex_->StreamsForm()) ex_->Req().body = std::move(parser_->get().body());
    ex_->EndBody();
    parser_.reset();
    clearDeadline();
    if (ex_->Blocking()) {
      server_.work->Post([self = this->shared_from_this()] {
        Response res = self->ex_->Answer();
        asio::post(self->stream_.get_executor(),
                   [self, r = std::move(res)]() mutable { self->write(std::move(r)); });
      });
      return;
    }
    write(ex_->Answer());
  }

  void write(Response res) {
    // The handler is done with the form: its temporary files go now, not when the
    // next request on this connection arrives.
    if (ex_) ex_->ReleaseForm();
    if (res.file) return writeFile(std::move(res));
    const bool no_body = BodilessStatus(res.status);
    DefaultContentType(res);
    head_.clear();
    appendHead(head_, version_, res, keep_alive_, !no_body, res.body.size());
    body_ = no_body || head_request_ ? std::string() : std::move(res.body);
    setDeadline(server_.options.write_timeout);
    auto done = [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec || !self->keep_alive_) return self->close();
      self->waitForRequest();
    };
    if constexpr (kTls) {
      asio::async_write(stream_, headAnd(asio::buffer(body_)), std::move(done));
    } else {
      const std::array<asio::const_buffer, 2> buffers{asio::buffer(head_), asio::buffer(body_)};
      asio::async_write(stream_, buffers, std::move(done));
    }
  }

  // The head followed by data, for the TLS stream. Not a two-element array: once the
  // head is out, asio hands such an array on with an empty first buffer, which the
  // stream's small-write flattening takes for the whole write, and the rest of the
  // data would never go.
  auto headAnd(asio::const_buffer data) const {
    return beast::buffers_cat(asio::buffer(head_), data);
  }

  // A file body goes out after the head, piece by piece; the deadline is renewed
  // whenever the client takes more, so it measures silence, not the length of a
  // download.
  void writeFile(Response res) {
    const bool no_body = BodilessStatus(res.status);
    const uint64_t size = res.file->Size();
    DefaultContentType(res);
    head_.clear();
    appendHead(head_, version_, res, keep_alive_, !no_body, size);
    body_.clear();
    if (no_body || size == 0 || head_request_) {
      setDeadline(server_.options.write_timeout);
      return asio::async_write(
          stream_, asio::buffer(head_),
          [self = this->shared_from_this()](beast::error_code ec, size_t) { self->onWritten(ec); });
    }
    file_ = std::move(res.file);
    setDeadline(server_.options.write_timeout);
    if constexpr (kTls) {
      file_pos_ = 0;
      chunk_ = std::make_unique<char[]>(kChunkSize);
      sendChunk(true);
    } else {
      head_sent_ = 0;
      segment_ = 0;
      segment_sent_ = 0;
      beast::error_code ec;
      if (!socket().native_non_blocking()) socket().native_non_blocking(true, ec);
      if (ec) return close();
      sendDirect();
    }
  }

  // Plain TCP: the head and in-memory segments with send(), file ranges with
  // sendfile() straight from the page cache, until the socket is full; then waits
  // until it can take more. MSG_MORE keeps the head in the same packet as the data.
  void sendDirect() {
    if (closed_ || !socket().is_open()) return close();
    const int sock = socket().native_handle();
    const auto& segments = file_->Segments();
    size_t budget = kTurnBudget;
    while (true) {
      ssize_t n = 0;
      if (head_sent_ < head_.size()) {
        n = ::send(sock, head_.data() + head_sent_, head_.size() - head_sent_,
                   MSG_NOSIGNAL | MSG_MORE);
        if (n > 0) head_sent_ += static_cast<size_t>(n);
      } else if (segment_ < segments.size()) {
        const auto& seg = segments[segment_];
        if (seg.from_file) {
          off_t offset = static_cast<off_t>(seg.offset + segment_sent_);
          const auto count =
              static_cast<size_t>(std::min<uint64_t>(seg.length - segment_sent_, budget));
          n = ::sendfile(sock, file_->Fd(), &offset, count);
          // The file became shorter than the length already announced.
          if (n == 0) return close();
        } else {
          const bool more = segment_ + 1 < segments.size();
          n = ::send(sock, seg.text.data() + segment_sent_, seg.text.size() - segment_sent_,
                     MSG_NOSIGNAL | (more ? MSG_MORE : 0));
        }
        if (n > 0) {
          segment_sent_ += static_cast<uint64_t>(n);
          if (segment_sent_ == seg.Size()) {
            ++segment_;
            segment_sent_ = 0;
          }
        }
      } else {
        return onWritten({});
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return close();
        socket().async_wait(tcp::socket::wait_write,
                            [self = this->shared_from_this()](beast::error_code ec) {
                              if (ec) return self->close();
                              self->setDeadline(self->server_.options.write_timeout);
                              self->sendDirect();
                            });
        return;
      }
      // A client that reads as fast as the disk delivers must not keep the thread from
      // its other connections.
      if (static_cast<size_t>(n) >= budget) {
        asio::post(stream_.get_executor(),
                   [self = this->shared_from_this()] { self->sendDirect(); });
        return;
      }
      budget -= static_cast<size_t>(n);
    }
  }

  // TLS: one chunk of the body in memory at a time, read with pread and encrypted by
  // the stream; the head goes with the first chunk.
  void sendChunk(bool first) {
    const uint64_t left = file_->Size() - file_pos_;
    if (left == 0) return onWritten({});
    const auto want = static_cast<size_t>(std::min<uint64_t>(left, kChunkSize));
    auto n = file_->Read(file_pos_, std::span<char>(chunk_.get(), want));
    if (!n || *n == 0) return close();
    file_pos_ += *n;
    const asio::const_buffer data(chunk_.get(), *n);
    auto next = [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->close();
      self->setDeadline(self->server_.options.write_timeout);
      self->sendChunk(false);
    };
    if (first) return asio::async_write(stream_, headAnd(data), std::move(next));
    asio::async_write(stream_, data, std::move(next));
  }

  void onWritten(beast::error_code ec) {
    file_.reset();
    chunk_.reset();
    if (ec || !keep_alive_) return close();
    waitForRequest();
  }

  // Answers a request the engine could not take (malformed, too large) and closes.
  void fail(int status, std::string_view text) {
    parser_.reset();
    keep_alive_ = false;
    head_request_ = false;
    write(FailureResponse(status, text));
  }

  void closeSocket() {
    beast::error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }

  // Ends the connection; over TLS with a close_notify first, bounded by the deadline.
  void close() {
    if (closed_) return;
    if constexpr (kTls) {
      if (!shutting_down_ && socket().is_open()) {
        shutting_down_ = true;
        setDeadline(std::chrono::seconds(5));
        stream_.async_shutdown(
            [self = this->shared_from_this()](beast::error_code) { self->closeNow(); });
        return;
      }
    }
    closeNow();
  }

  void closeNow() {
    if (closed_) return;
    closed_ = true;
    watchdog_.cancel();
    closeSocket();
  }

  Server::Impl& server_;
  ConnectionSlot slot_;
  Stream stream_;
  asio::steady_timer watchdog_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  bool closed_ = false;
  bool shutting_down_ = false;
  bool keep_alive_ = true;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  // The current request, from its header to its answer.
  std::optional<Exchange> ex_;
  unsigned version_ = 11;
  bool head_request_ = false;
  std::string head_;
  std::string body_;
  // The file body being sent, and how far: on plain connections by segment, over TLS
  // by position within the body through one chunk buffer.
  std::unique_ptr<FileBody> file_;
  size_t head_sent_ = 0;
  size_t segment_ = 0;
  uint64_t segment_sent_ = 0;
  uint64_t file_pos_ = 0;
  std::unique_ptr<char[]> chunk_;
  std::string remote_ip_;
  uint16_t remote_port_ = 0;
};

}  // namespace

void Server::Impl::accept() {
  auto& ctx = *contexts[next_context];
  next_context = (next_context + 1) % contexts.size();
  acceptor->async_accept(ctx, [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) return retryAccept();
    accept_backoff = std::chrono::milliseconds(0);
    if (connections.load(std::memory_order_relaxed) >= options.max_connections) {
      beast::error_code ignored;
      socket.close(ignored);
    } else {
      socket.set_option(tcp::no_delay(true), ec);
      if (tls) {
        std::make_shared<Session<SslStream>>(*this, SslStream(std::move(socket), *tls))->Start();
      } else {
        std::make_shared<Session<tcp::socket>>(*this, std::move(socket))->Start();
      }
    }
    accept();
  });
}

// The errors accept reports are the process's, not the peer's (a peer that gave up
// is skipped inside asio): out of descriptors or memory. The connection stays queued,
// so accepting again at once fails again at once and spins a core until something is
// freed. Instead the next attempt waits, longer while the errors go on.
void Server::Impl::retryAccept() {
  accept_backoff = std::clamp(accept_backoff * 2, kAcceptBackoffMin, kAcceptBackoffMax);
  accept_timer->expires_after(accept_backoff);
  accept_timer->async_wait([this](beast::error_code ec) {
    if (ec || !acceptor->is_open()) return;
    accept();
  });
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

Result<std::unique_ptr<Server>> Server::Start(std::shared_ptr<const Engine> engine,
                                              const ServerOptions& options) {
  // sendfile() on a connection the client has closed raises SIGPIPE, which would end
  // the process; the error comes back as EPIPE instead.
  ::signal(SIGPIPE, SIG_IGN);
  auto impl = std::make_unique<Impl>();
  impl->engine = std::move(engine);
  impl->options = options;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned io_threads = options.io_threads ? options.io_threads : cores;
  const unsigned workers =
      options.worker_threads ? options.worker_threads : std::max(8u, 4 * cores);
  const std::string listen_name = options.host + ":" + options.port;

  if (!options.cert_path.empty() && !options.key_path.empty()) {
    impl->tls.emplace(asio::ssl::context::tls_server);
    impl->tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1);
    beast::error_code ec;
    impl->tls->use_certificate_chain_file(options.cert_path, ec);
    if (ec) return Fail(fmt::format("open {}: {}", options.cert_path, ec.message()));
    impl->tls->use_private_key_file(options.key_path, asio::ssl::context::pem, ec);
    if (ec) return Fail(fmt::format("open {}: {}", options.key_path, ec.message()));
    SSL_CTX_set_alpn_select_cb(impl->tls->native_handle(), alpnSelect, nullptr);
  }

  uint16_t port = 0;
  {
    unsigned long value = 0;
    try {
      size_t used = 0;
      value = std::stoul(options.port, &used);
      if (used != options.port.size() || value > 65535) throw std::out_of_range("port");
    } catch (const std::exception&) {
      return Fail(
          fmt::format("listen tcp {}: address {}: invalid port", listen_name, options.port));
    }
    port = static_cast<uint16_t>(value);
  }

  for (unsigned i = 0; i < io_threads; ++i) {
    impl->contexts.push_back(std::make_unique<asio::io_context>(1));
    impl->guards.push_back(asio::make_work_guard(*impl->contexts.back()));
  }
  beast::error_code ec;
  tcp::endpoint endpoint;
  if (options.host.empty()) {
    endpoint = tcp::endpoint(asio::ip::address_v6::any(), port);
  } else {
    auto addr = asio::ip::make_address(options.host, ec);
    if (ec) return Fail(fmt::format("listen tcp {}: {}", listen_name, errText(ec)));
    endpoint = tcp::endpoint(addr, port);
  }
  auto& acceptor = impl->acceptor.emplace(*impl->contexts[0]);
  impl->accept_timer.emplace(*impl->contexts[0]);
  acceptor.open(endpoint.protocol(), ec);
  if (ec && options.host.empty()) {
    // No IPv6 on this machine: every IPv4 interface instead.
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), port);
    ec.clear();
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return Fail(fmt::format("listen tcp {}: socket: {}", listen_name, errText(ec)));
  if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return Fail(fmt::format("listen tcp {}: bind: {}", listen_name, errText(ec)));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(fmt::format("listen tcp {}: listen: {}", listen_name, errText(ec)));
  impl->port = acceptor.local_endpoint(ec).port();

  impl->pool.emplace(workers);
  impl->work.emplace(*impl->pool);
  impl->accept();
  for (auto& ctx : impl->contexts) {
    impl->threads.emplace_back([c = ctx.get()] { c->run(); });
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

uint16_t Server::Port() const { return impl_->port; }

void Server::Wait() {
  std::unique_lock lock(impl_->stop_mu);
  impl_->stop_cv.wait(lock, [&] { return impl_->stopped; });
}

void Server::Stop() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->stop_mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
  }
  Impl& impl = *impl_;
  // The acceptor belongs to the first I/O thread, so it is closed there, and the port
  // refuses connections before anything else stops. Bounded, in case that thread is
  // held up; the acceptor then closes with the rest below.
  auto closed = std::make_shared<std::promise<void>>();
  auto closing = closed->get_future();
  asio::post(*impl.contexts[0], [&impl, closed] {
    beast::error_code ignored;
    impl.acceptor->close(ignored);
    impl.accept_timer->cancel();
    closed->set_value();
  });
  closing.wait_for(std::chrono::seconds(5));
  for (auto& ctx : impl.contexts) ctx->stop();
  for (auto& t : impl.threads) t.join();
  impl.pool->join();
  // Open connections close now rather than when the server is destroyed.
  impl.release();
  {
    std::lock_guard lock(impl.stop_mu);
    impl.stopped = true;
  }
  impl.stop_cv.notify_all();
}

}  // namespace serverkit::http
