#pragma once

// The HTTP/1.1 session. A template over the stream it runs on: server.cc makes it
// for plain TCP and TLS connections, its test for an in-memory stream. It brings in
// Beast and Asio, so nothing else includes it. The class and its life are here; how
// it reads a request and writes an answer are http1_session_read.h and
// http1_session_write.h, included at the end.

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "serverkit/http/engine/body_writers.h"
#include "serverkit/http/engine/exchange.h"
#include "serverkit/http/engine/h2_session.h"
#include "serverkit/http/engine/hand_off.h"
#include "serverkit/http/engine/request_head.h"
#include "serverkit/http/engine/response_head.h"
#include "serverkit/http/engine/server_state.h"
#include "serverkit/http/engine/tls.h"
#include "serverkit/http/engine/watchdog.h"

namespace serverkit::http::engine {

// What an HTTP/1.1 session needs to know of its stream beyond reading and writing:
// whether it is TLS (a handshake first, HTTP/2 possible by ALPN, close_notify at the
// end), whether file bodies may go out with sendfile() (a plain socket only), and how
// to end the connection at once.
template <class Stream>
struct StreamTraits;

template <>
struct StreamTraits<boost::asio::ip::tcp::socket> {
  static constexpr bool kTls = false;
  static constexpr bool kSendfile = true;
  static void Close(boost::asio::ip::tcp::socket& s) { CloseSocket(s); }
};

template <>
struct StreamTraits<SslStream> {
  static constexpr bool kTls = true;
  static constexpr bool kSendfile = false;
  static void Close(SslStream& s) { CloseSocket(boost::beast::get_lowest_layer(s)); }
};

// One HTTP/1.1 connection: a request is read, answered, and written before the next
// is read. Its time limits are kept as a single deadline that the watchdog checks, so
// moving from one phase to the next costs no timer update.
template <class Stream>
class Http1Session : public std::enable_shared_from_this<Http1Session<Stream>> {
  using Traits = StreamTraits<Stream>;
  static constexpr bool kTls = Traits::kTls;

 public:
  Http1Session(ServerState& server, Stream stream, Peer peer)
      : server_(server),
        slot_(server),
        stream_(std::move(stream)),
        watchdog_(stream_.get_executor(), server.clock),
        peer_(std::move(peer)) {}

  ~Http1Session() { cancelStreamBody(); }
  Http1Session(const Http1Session&) = delete;
  Http1Session& operator=(const Http1Session&) = delete;

  void Start() {
    watchdog_.Start(this->shared_from_this());
    if constexpr (kTls) {
      setDeadline(server_.options.handshake_timeout);
      stream_.async_handshake(boost::asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](boost::beast::error_code e) {
                                if (e) return self->close();
                                if (NegotiatedH2(self->stream_.native_handle()))
                                  return self->handOver();
                                self->waitForRequest();
                              });
    } else {
      waitForRequest();
    }
  }

  // For the Watchdog: false once the session needs it no more.
  bool OnWatchdog() {
    if (closed_) return false;
    if (server_.clock.Now() >= deadline_) {
      // Cancels whatever is pending; its handler then finishes the session. A stream
      // body's producer that kept the session waiting is told to stop.
      cancelStreamBody();
      Traits::Close(stream_);
      return false;
    }
    return true;
  }

  // For the PoolHandOff: the answer of a blocking handler is back.
  auto Executor() { return stream_.get_executor(); }
  void TakeAnswers() {
    for (Job& job : hand_off_.Take()) write(std::move(job.response));
  }

 private:
  using error_code = boost::beast::error_code;
  using tcp = boost::asio::ip::tcp;
  // A file body over TLS is read and encrypted this much at a time.
  static constexpr size_t kChunkSize = size_t{64} * 1024;
  // Bytes a plain connection may send from a file before it lets the other
  // connections of its thread run.
  static constexpr size_t kTurnBudget = 1u << 20;
  // What one read asks for: a head, and the body of a short request, need little; a
  // long body is read in larger pieces, and the buffer goes back to its small size
  // when the request is in.
  static constexpr size_t kHeadReadSize = 4096;
  static constexpr size_t kBodyReadSize = size_t{64} * 1024;

  // A blocking request on the worker pool; the exchange stays the session's.
  struct Job {
    Exchange* exchange = nullptr;
    Response response;
  };

  // A request the client sent wrong, as opposed to a connection that went away.
  static bool isParseError(const error_code& ec) {
    namespace bhttp = boost::beast::http;
    return ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
  }

  auto& socket() { return boost::beast::get_lowest_layer(stream_); }

  // The connection speaks HTTP/2 from here on: the stream moves to an HTTP/2 session
  // on the same io_context, and this object is done.
  void handOver() {
    if constexpr (kTls) {
      closed_ = true;
      watchdog_.Stop();
      StartH2Session(server_, std::move(stream_), std::move(peer_));
    }
  }

  void setDeadline(std::chrono::seconds d) { deadline_ = server_.clock.Now() + d; }
  void clearDeadline() { deadline_ = Clock::time_point::max(); }

  // Reading a request, from the wait for its first byte to its body (in
  // http1_session_read.h).
  void waitForRequest();
  void readHeader();
  void onHeader(error_code ec);
  void readBody();
  void feedForm();
  void onRequest();
  // Answers a request the engine could not take (malformed, too large) and closes.
  void fail(int status);

  // Writing its answer: the head with a body from memory, a file or a stream (in
  // http1_session_write.h).
  void write(Response res);
  void writeFile(std::unique_ptr<FileBody> file);
  void sendDirect();
  void sendChunk(bool first);
  void writeStream(std::shared_ptr<BodyStream> stream);
  void pumpStream();
  void onWritten(error_code ec);

  // The head followed by data, for the TLS stream. Not a two-element array: once the
  // head is out, asio hands such an array on with an empty first buffer, which the
  // stream's small-write flattening takes for the whole write, and the rest of the
  // data would never go.
  auto headAnd(boost::asio::const_buffer data) const {
    return boost::beast::buffers_cat(boost::asio::buffer(head_), data);
  }

  // Ends the connection; over TLS with a close_notify first, bounded by the deadline.
  // (HTTP/2 ends differently: see H2Session::finish.)
  void close() {
    cancelStreamBody();
    if (closed_) return;
    if constexpr (kTls) {
      if (!shutting_down_ && socket().is_open()) {
        shutting_down_ = true;
        setDeadline(std::chrono::seconds(5));
        stream_.async_shutdown([self = this->shared_from_this()](error_code) { self->closeNow(); });
        return;
      }
    }
    closeNow();
  }

  void cancelStreamBody() {
    if (!stream_body_) return;
    stream_body_->Cancel();
    stream_body_.reset();
  }

  void closeNow() {
    cancelStreamBody();
    if (closed_) return;
    closed_ = true;
    watchdog_.Stop();
    Traits::Close(stream_);
  }

  ServerState& server_;
  ConnectionSlot slot_;
  Stream stream_;
  Watchdog watchdog_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool closed_ = false;
  bool shutting_down_ = false;
  bool keep_alive_ = true;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  // The current request, from its head to its answer.
  std::optional<Exchange> ex_;
  PoolHandOff<Job> hand_off_;
  unsigned version_ = 11;
  bool head_request_ = false;
  std::string head_;
  std::string body_;
  // The file body being sent: on plain connections by sendfile, otherwise by chunks
  // from file_pos_ on.
  std::unique_ptr<FileBody> file_;
  std::optional<SendfileWriter> sender_;
  std::optional<FileChunks> chunks_;
  // A stream body being sent, the piece taken from it, and that piece's chunk size line.
  std::shared_ptr<BodyStream> stream_body_;
  std::string piece_;
  std::string chunk_head_;
  uint64_t file_pos_ = 0;
  Peer peer_;
};

}  // namespace serverkit::http::engine

// The members that read requests and those that write answers, by job. They are
// declared inline, as members defined in the class are, so that the compiler weighs
// inlining them the same way.
#include "serverkit/http/engine/http1_session_read.h"
#include "serverkit/http/engine/http1_session_write.h"
