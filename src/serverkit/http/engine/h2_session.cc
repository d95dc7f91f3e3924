#include "serverkit/http/engine/h2_session.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include "serverkit/http/engine/h2_connection.h"
#include "serverkit/http/engine/hand_off.h"
#include "serverkit/http/engine/tls_channel.h"
#include "serverkit/http/engine/watchdog.h"

namespace serverkit::http::engine {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Bytes read from the client at a time.
constexpr size_t kReadSize = size_t{16} * 1024;
// Write buffers up to this size stay with an idle connection.
constexpr size_t kKeptBuffer = size_t{16} * 1024;
// After the last frame the sending side is shut and input drained this long, so a
// client still sending reads the GOAWAY instead of a connection reset.
constexpr std::chrono::seconds kLinger{2};

// One HTTP/2 connection on its TLS stream. All of its state lives on the
// connection's io_context; only an Exchange travels to the worker pool, and its
// answer comes back by post before it touches nghttp2. Frames go out through one
// write loop (flush), one write at a time, after every read, answer and finished
// write. Past the handshake, TLS runs through a TlsChannel on the bare socket: each
// batch of frames is encrypted into one buffer and sent in one write.
class H2Session : public std::enable_shared_from_this<H2Session>, private H2Connection::Host {
 public:
  H2Session(ServerState& server, SslStream stream, Peer peer)
      : server_(server),
        slot_(server),
        stream_(std::move(stream)),
        executor_(stream_.get_executor()),
        watchdog_(executor_, server.clock),
        conn_(*server.engine, server.options, server.clock, std::move(peer), *this),
        tls_(stream_.native_handle()),
        in_(std::make_unique<uint8_t[]>(kReadSize)),
        plain_(std::make_unique<uint8_t[]>(kReadSize)) {}

  void Start() {
    if (!conn_.Start()) return closeNow();
    watchdog_.Start(shared_from_this());
    decrypt();  // what the handshake read past its end
    if (closed_) return;
    read();
    flush();
  }

  // For the Watchdog: false once the session needs it no more.
  bool OnWatchdog() {
    if (closed_) return false;
    checkTimes();
    return !closed_;
  }

  // For the PoolHandOff.
  const asio::any_io_executor& Executor() const { return executor_; }
  void TakeAnswers() {
    conn_.TakeAnswers(hand_off_.Take());
    flush();
  }

 private:
  void RunBlocking(H2Job job) override {
    hand_off_.Run(*server_.work, shared_from_this(), std::move(job));
  }

  std::function<void()> Waker(int32_t stream) override {
    return [weak = weak_from_this(), executor = executor_, stream] {
      asio::post(executor, [weak, stream] {
        const auto self = weak.lock();
        if (!self || self->closed_) return;
        self->conn_.ResumeStream(stream);
        self->flush();
      });
    };
  }

  tcp::socket& socket() { return boost::beast::get_lowest_layer(stream_); }

  void read() {
    reading_ = true;
    socket().async_read_some(asio::buffer(in_.get(), kReadSize),
                             [self = shared_from_this()](error_code ec, size_t n) {
                               self->reading_ = false;
                               self->onRead(ec, n);
                             });
  }

  void onRead(error_code ec, size_t n) {
    if (closed_) return;
    if (ec) return closeNow();
    if (finishing_) return read();  // drained until the client closes
    tls_.Feed(in_.get(), n);
    decrypt();
    flush();
    if (!closed_ && !finishing_ && !reading_ && conn_.WantsRead()) read();
  }

  // Hands every whole record received to the connection.
  void decrypt() {
    while (!closed_) {
      const long n = tls_.Read(plain_.get(), kReadSize);
      if (n == 0) return;
      if (n < 0) return closeNow();
      conn_.Receive(plain_.get(), static_cast<size_t>(n));
    }
  }

  // The write loop: one write at a time, each a batch of frames, encrypted whole.
  // What TLS answers by itself (a key update) goes out with the next write.
  void flush() {
    if (closed_ || writing_ || finishing_) return;
    if (!conn_.Produce(out_)) return closeNow();
    if (!out_.empty() && !tls_.Write(out_.view())) return closeNow();
    out_.Clear();
    if (tls_.Output().empty()) {
      if (conn_.Done()) finish();
      return;
    }
    sending_.Clear();
    sending_.Swap(tls_.Output());
    writing_ = true;
    last_write_ = server_.clock.Now();
    asio::async_write(socket(), asio::buffer(sending_.data(), sending_.size()),
                      [self = shared_from_this()](error_code ec, size_t) {
                        self->writing_ = false;
                        if (self->closed_) return;
                        if (ec) return self->closeNow();
                        self->last_write_ = self->server_.clock.Now();
                        self->conn_.NoteWritten();
                        self->flush();
                      });
  }

  // The connection's limits, its own (the linger after the end, a write that makes no
  // progress) and the protocol's.
  void checkTimes() {
    const auto now = server_.clock.Now();
    releaseIdleBuffers(now);
    if (finishing_) {
      if (now >= linger_until_) closeNow();
      return;
    }
    if (writing_ && now - last_write_ >= server_.options.write_timeout) return closeNow();
    switch (conn_.CheckTimes()) {
      case H2Connection::Timeout::kNone:
        return;
      case H2Connection::Timeout::kClose:
        return closeNow();
      case H2Connection::Timeout::kGoingAway:
        return flush();
    }
  }

  // A batch's buffers are kept for the next while the connection is busy, and handed
  // back once it has written nothing for a tick: a server with thousands of quiet
  // connections then holds none.
  void releaseIdleBuffers(Clock::time_point now) {
    if (writing_ || now - last_write_ < server_.clock.Tick()) return;
    for (WriteBuffer* buffer : {&out_, &sending_, &tls_.Output()}) {
      if (buffer->empty() && buffer->capacity() > kKeptBuffer) buffer->Release();
    }
  }

  // Everything is out: the sending side ends and input is drained for a moment. An
  // HTTP/1.1 connection has no GOAWAY for the client to read, and ends without this.
  void finish() {
    if (finishing_ || closed_) return;
    finishing_ = true;
    linger_until_ = server_.clock.Now() + kLinger;
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (!reading_) read();
  }

  void closeNow() {
    if (closed_) return;
    closed_ = true;
    watchdog_.Stop();
    CloseSocket(socket());
    conn_.Close();
  }

  ServerState& server_;
  ConnectionSlot slot_;
  SslStream stream_;
  asio::any_io_executor executor_;
  Watchdog watchdog_;
  H2Connection conn_;
  TlsChannel tls_;
  PoolHandOff<H2Job> hand_off_;
  std::unique_ptr<uint8_t[]> in_;     // ciphertext as read
  std::unique_ptr<uint8_t[]> plain_;  // what it decrypts to
  WriteBuffer out_;                   // the frames of the next write
  WriteBuffer sending_;               // the write under way, encrypted

  bool reading_ = false;
  bool writing_ = false;
  bool finishing_ = false;
  bool closed_ = false;
  Clock::time_point last_write_;
  Clock::time_point linger_until_;
};

}  // namespace

void StartH2Session(ServerState& server, SslStream stream, Peer peer) {
  std::make_shared<H2Session>(server, std::move(stream), std::move(peer))->Start();
}

}  // namespace serverkit::http::engine
