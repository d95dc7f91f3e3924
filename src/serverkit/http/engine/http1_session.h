#pragma once

// The HTTP/1.1 session. A template over the stream it runs on: server.cc makes it
// for plain TCP and TLS connections, its test for an in-memory stream. It brings in
// Beast and Asio, so nothing else includes it.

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

  // A kept-alive connection may sit idle for idle_timeout; once the first byte of a
  // request is in, the head must be complete within header_timeout.
  void waitForRequest() {
    if (buffer_.size() > 0) return readHeader();
    setDeadline(server_.options.idle_timeout);
    stream_.async_read_some(buffer_.prepare(kHeadReadSize),
                            [self = this->shared_from_this()](error_code ec, size_t n) {
                              if (ec) return self->close();
                              self->buffer_.commit(n);
                              self->readHeader();
                            });
  }

  void readHeader() {
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(server_.options.header_limit));
    // The route is not known before the head is in; until then, the largest limit of
    // any route applies.
    parser_->body_limit(std::max(kNotFoundBodyLimit, server_.engine->MaxBodyLimit()));
    setDeadline(server_.options.header_timeout);
    boost::beast::http::async_read_header(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(error_code ec) {
    namespace bhttp = boost::beast::http;
    if (ec == bhttp::error::header_limit) return fail(431);
    // A declared length past every route's limit is refused while the head is read.
    if (ec == bhttp::error::body_limit) return fail(413);
    if (ec) {
      if (isParseError(ec)) return fail(400);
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
    req.remote_ip = peer_.ip;
    req.remote_port = peer_.port;
    req.tls = kTls;
    for (const auto& field : msg) {
      req.headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    const auto framing = CheckRequestHead(req);
    if (!framing) return fail(framing.error().status);
    // The parser reads the body by its own reading of the head. Should the two ever
    // differ, the body's end is in doubt, and the next request on the connection with it.
    if ((*framing == BodyFraming::kChunked) != parser_->chunked() ||
        (*framing == BodyFraming::kLength) != parser_->content_length().has_value()) {
      return fail(400);
    }

    std::optional<uint64_t> declared;
    if (const auto length = parser_->content_length()) declared = *length;
    switch (ex_->Admit(declared, !parser_->is_done())) {
      case NextStep::kAnswer:
        // The guard answers on this thread without the body, which is never read; a
        // connection with an unread body cannot be reused, so it then closes.
        keep_alive_ = parser_->is_done() && parser_->get().keep_alive();
        parser_.reset();
        clearDeadline();
        return write(ex_->Answer());
      case NextStep::kTooLarge:
        return fail(413);
      case NextStep::kContinue: {
        parser_->body_limit(ex_->BodyLimit());
        setDeadline(server_.options.write_timeout);
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        return boost::asio::async_write(stream_,
                                        boost::asio::buffer(kContinue.data(), kContinue.size()),
                                        [self = this->shared_from_this()](error_code e, size_t) {
                                          if (e) return self->close();
                                          self->readBody();
                                        });
      }
      case NextStep::kReadBody:
        parser_->body_limit(ex_->BodyLimit());
        return readBody();
    }
  }

  // The body is read piece by piece so that the deadline measures silence, not the
  // length of an upload.
  void readBody() {
    if (const auto left = parser_->content_length_remaining();
        left && *left > buffer_.capacity() - buffer_.size()) {
      buffer_.reserve(buffer_.size() + std::min<uint64_t>(*left, kBodyReadSize));
    }
    feedForm();
    if (parser_->is_done()) return onRequest();
    setDeadline(server_.options.body_idle_timeout);
    boost::beast::http::async_read_some(stream_, buffer_, *parser_,
                                        [self = this->shared_from_this()](error_code ec, size_t) {
                                          namespace bhttp = boost::beast::http;
                                          if (ec == bhttp::error::body_limit)
                                            return self->fail(413);
                                          if (ec == bhttp::error::need_buffer)
                                            return self->readBody();
                                          if (ec) {
                                            if (isParseError(ec)) return self->fail(400);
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
    if (buffer_.capacity() > kHeadReadSize) buffer_.shrink_to_fit();
    clearDeadline();
    if (ex_->Blocking()) {
      return hand_off_.Run(*server_.work, this->shared_from_this(), Job{&*ex_, {}});
    }
    write(ex_->Answer());
  }

  void write(Response res) {
    // The handler is done with the form: its temporary files go now, not when the
    // next request on this connection arrives.
    if (ex_) ex_->ReleaseForm();
    const Outgoing out = PrepareResponse(res, head_request_);
    // HTTP/1.0 reads a stream to the connection's close.
    if (out.sends_body && out.streamed && version_ == 10) keep_alive_ = false;
    head_.clear();
    AppendHead(head_, version_, res, keep_alive_, out);
    setDeadline(server_.options.write_timeout);
    if (res.stream && out.sends_body) return writeStream(std::move(res.stream));
    if (res.file && out.sends_body) return writeFile(std::move(res.file));
    body_ = out.sends_body ? std::move(res.body) : std::string();
    auto done = [self = this->shared_from_this()](error_code ec, size_t) { self->onWritten(ec); };
    if constexpr (kTls) {
      boost::asio::async_write(stream_, headAnd(boost::asio::buffer(body_)), std::move(done));
    } else {
      const std::array<boost::asio::const_buffer, 2> buffers{boost::asio::buffer(head_),
                                                             boost::asio::buffer(body_)};
      boost::asio::async_write(stream_, buffers, std::move(done));
    }
  }

  // The head followed by data, for the TLS stream. Not a two-element array: once the
  // head is out, asio hands such an array on with an empty first buffer, which the
  // stream's small-write flattening takes for the whole write, and the rest of the
  // data would never go.
  auto headAnd(boost::asio::const_buffer data) const {
    return boost::beast::buffers_cat(boost::asio::buffer(head_), data);
  }

  // A file body goes out after the head, piece by piece; the deadline is renewed
  // whenever the client takes more, so it measures silence, not the length of a
  // download.
  void writeFile(std::unique_ptr<FileBody> file) {
    file_ = std::move(file);
    if constexpr (Traits::kSendfile) {
      sender_.emplace(head_, *file_);
      error_code ec;
      if (!socket().native_non_blocking()) socket().native_non_blocking(true, ec);
      if (ec) return close();
      sendDirect();
    } else {
      chunks_.emplace(*file_, kChunkSize);
      file_pos_ = 0;
      sendChunk(true);
    }
  }

  // Plain TCP: as much as the socket takes, then a wait until it can take more.
  void sendDirect() {
    if constexpr (Traits::kSendfile) {
      if (closed_ || !socket().is_open()) return close();
      switch (sender_->Send(socket().native_handle(), kTurnBudget)) {
        case SendfileWriter::Progress::kDone:
          return onWritten({});
        case SendfileWriter::Progress::kFailed:
          return close();
        case SendfileWriter::Progress::kBlocked:
          return socket().async_wait(tcp::socket::wait_write,
                                     [self = this->shared_from_this()](error_code ec) {
                                       if (ec) return self->close();
                                       self->setDeadline(self->server_.options.write_timeout);
                                       self->sendDirect();
                                     });
        case SendfileWriter::Progress::kTurnOver:
          return boost::asio::post(stream_.get_executor(),
                                   [self = this->shared_from_this()] { self->sendDirect(); });
      }
    }
  }

  // Otherwise: one chunk of the body in memory at a time, encrypted by the stream; the
  // head goes with the first chunk.
  void sendChunk(bool first) {
    auto chunk = chunks_->ReadAt(file_pos_);
    if (!chunk) return close();
    if (chunk->empty()) return onWritten({});
    file_pos_ += chunk->size();
    const boost::asio::const_buffer data(chunk->data(), chunk->size());
    auto next = [self = this->shared_from_this()](error_code ec, size_t) {
      if (ec) return self->close();
      self->setDeadline(self->server_.options.write_timeout);
      self->sendChunk(false);
    };
    if (first) return boost::asio::async_write(stream_, headAnd(data), std::move(next));
    boost::asio::async_write(stream_, data, std::move(next));
  }

  // A stream body goes out as its producer makes it: the head first, then each piece
  // taken, as one chunk of the chunked coding (HTTP/1.1) or as it is (HTTP/1.0), and
  // the last chunk at the end. Waiting for the producer counts as silence, as a write
  // does; a producer that gives up closes the connection, so the body is never taken
  // for complete.
  void writeStream(std::shared_ptr<BodyStream> stream) {
    stream_body_ = std::move(stream);
    boost::asio::async_write(stream_, boost::asio::buffer(head_),
                             [self = this->shared_from_this()](error_code ec, size_t) {
                               if (ec) return self->close();
                               self->pumpStream();
                             });
  }

  void pumpStream() {
    if (closed_ || !stream_body_) return;
    setDeadline(server_.options.write_timeout);
    auto wake = [self = this->shared_from_this()] {
      boost::asio::post(self->stream_.get_executor(), [self] { self->pumpStream(); });
    };
    auto next = [self = this->shared_from_this()](error_code ec, size_t) {
      if (ec) return self->close();
      self->pumpStream();
    };
    const bool chunked = version_ != 10;
    switch (stream_body_->TakeOr(piece_, std::move(wake))) {
      case BodyStream::Take::kWait:
        return;
      case BodyStream::Take::kAborted:
        return close();
      case BodyStream::Take::kEnd: {
        stream_body_.reset();
        if (!chunked) return onWritten({});
        static constexpr std::string_view kLastChunk = "0\r\n\r\n";
        return boost::asio::async_write(
            stream_, boost::asio::buffer(kLastChunk.data(), kLastChunk.size()),
            [self = this->shared_from_this()](error_code ec, size_t) { self->onWritten(ec); });
      }
      case BodyStream::Take::kData:
        break;
    }
    if (!chunked) return boost::asio::async_write(stream_, boost::asio::buffer(piece_), next);
    char size[2 * sizeof(size_t)];
    chunk_head_.assign(size, std::to_chars(size, size + sizeof size, piece_.size(), 16).ptr);
    chunk_head_.append("\r\n");
    piece_.append("\r\n");
    if constexpr (kTls) {
      // One buffer: see headAnd.
      piece_.insert(0, chunk_head_);
      return boost::asio::async_write(stream_, boost::asio::buffer(piece_), next);
    } else {
      const std::array<boost::asio::const_buffer, 2> buffers{boost::asio::buffer(chunk_head_),
                                                             boost::asio::buffer(piece_)};
      return boost::asio::async_write(stream_, buffers, next);
    }
  }

  void onWritten(error_code ec) {
    sender_.reset();
    chunks_.reset();
    file_.reset();
    piece_ = std::string();
    if (ec || !keep_alive_) return close();
    waitForRequest();
  }

  // Answers a request the engine could not take (malformed, too large) and closes.
  void fail(int status) {
    parser_.reset();
    keep_alive_ = false;
    head_request_ = false;
    write(FailureResponse(status));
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
