#include "serverkit/http/engine/h2_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "serverkit/http/engine/exchange.h"

namespace serverkit::http {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// Streams a client may have open at once (SETTINGS_MAX_CONCURRENT_STREAMS). Also the
// number of one connection's handlers that may be on the worker pool at once, counting
// those whose stream the client has reset since: resetting streams frees their slots
// in the protocol but not on the pool, so further requests wait instead of piling up.
constexpr uint32_t kMaxConcurrentStreams = 100;
// Receive windows: each stream's request body, and the connection as a whole.
constexpr int32_t kStreamWindow = 256 * 1024;
constexpr int32_t kConnectionWindow = 16 * 1024 * 1024;
// Request bodies one connection may hold in memory while they arrive or wait for their
// handlers. Past it, streams get no more window until some are answered, except the
// oldest stream still receiving its body, so that one can always finish.
constexpr uint64_t kBodyBudget = 16u << 20;
// Bytes taken from nghttp2 into one write, and read from the client at a time.
constexpr size_t kWriteBatch = 64 * 1024;
constexpr size_t kReadSize = 16 * 1024;
// A file body is read from disk this much at a time and framed from memory.
constexpr size_t kFileChunk = 64 * 1024;
// Rapid reset: more RST_STREAM frames than this from the client within the window
// end the connection with GOAWAY(ENHANCE_YOUR_CALM).
constexpr int kMaxResets = 200;
constexpr std::chrono::seconds kResetWindow{10};
// After the last frame the sending side is shut and input drained this long, so a
// client still sending reads the GOAWAY instead of a connection reset.
constexpr std::chrono::seconds kLinger{2};

struct SessionDeleter {
  void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
};
struct CallbacksDeleter {
  void operator()(nghttp2_session_callbacks* c) const { nghttp2_session_callbacks_del(c); }
};
struct OptionDeleter {
  void operator()(nghttp2_option* o) const { nghttp2_option_del(o); }
};
using SessionPtr = std::unique_ptr<nghttp2_session, SessionDeleter>;

std::string_view bytes(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

nghttp2_nv nameValue(std::string_view name, std::string_view value) {
  auto* n = reinterpret_cast<uint8_t*>(const_cast<char*>(name.data()));
  auto* v = reinterpret_cast<uint8_t*>(const_cast<char*>(value.data()));
  return nghttp2_nv{n, v, name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

// "content-type" becomes "Content-Type", the spelling HTTP/1.1 clients send, so
// middleware, guards and logs see one form whichever protocol carried the request.
std::string canonicalName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    upper = c == '-';
  }
  return out;
}

// Fields that describe an HTTP/1.1 connection and have no place in HTTP/2. Content-
// Length is written by the engine from the body it sends.
bool droppedResponseField(std::string_view name) {
  for (std::string_view f : {"connection", "keep-alive", "proxy-connection", "transfer-encoding",
                             "upgrade", "content-length"}) {
    if (EqualsIgnoreCase(name, f)) return true;
  }
  return false;
}

std::string_view failureText(int status) {
  switch (status) {
    case 413:
      return "Request Entity Too Large";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Bad Request";
  }
}

// One HTTP/2 connection. All of its state lives on the connection's io_context; only
// an Exchange travels to the worker pool, and its answer comes back by post before it
// touches nghttp2. Frames go out through one write loop (flush), one write at a time;
// nghttp2's callbacks only record what arrived or fill the batch flush writes, and
// what they start (a response, a reset) is sent by the loop afterwards.
class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  H2Session(Server::Impl& server, SslStream stream, std::string remote_ip, uint16_t remote_port)
      : server_(server),
        slot_(server),
        stream_(std::move(stream)),
        executor_(stream_.get_executor()),
        watchdog_(executor_),
        remote_ip_(std::move(remote_ip)),
        remote_port_(remote_port),
        in_(std::make_unique<uint8_t[]>(kReadSize)) {}

  void Start() {
    if (!init()) return closeNow();
    idle_since_ = last_activity_ = Clock::now();
    reset_window_start_ = idle_since_;
    armWatchdog();
    read();
    flush();
  }

 private:
  enum class Phase {
    kHeaders,   // the header block is arriving
    kBody,      // the body is arriving
    kReady,     // waiting to be answered
    kRunning,   // its handler is on the worker pool
    kAnswered,  // the response is going out
  };

  struct Stream {
    Stream(int32_t stream_id, const Engine& engine)
        : id(stream_id), exchange(std::make_unique<Exchange>(engine)) {}

    int32_t id;
    // The request; handed to the worker pool while a blocking handler runs, so that a
    // stream the client resets meanwhile can go without the handler noticing.
    std::unique_ptr<Exchange> exchange;
    Phase phase = Phase::kHeaders;
    std::string authority;
    std::string cookies;  // HTTP/2 may split Cookie into several fields
    size_t header_bytes = 0;
    int failure = 0;  // answered without a chain: 400, 413 or 431
    bool head = false;
    bool request_ended = false;  // END_STREAM from the client
    uint64_t received = 0;       // body bytes
    uint64_t held = 0;           // body bytes counted against the connection's budget
    uint64_t unconsumed = 0;     // body bytes not yet given back as stream window
    // Answered before its body was complete: the rest is taken and dropped up to the
    // allowance, then the client is told to stop (RST_STREAM with NO_ERROR).
    uint64_t drain_allowance = 0;
    uint64_t drained = 0;
    bool response_sent = false;
    bool stop_sent = false;
    // The response body, from a file or a string, and how much of it nghttp2 took.
    std::unique_ptr<FileBody> file;
    std::string body;
    uint64_t framed = 0;  // handed to nghttp2 for DATA frames
    uint64_t sent = 0;    // written into DATA frames
    // A file body is read this far ahead, so a frame is not a read of its own.
    std::unique_ptr<char[]> chunk;
    uint64_t chunk_start = 0;
    size_t chunk_size = 0;
  };

  // A blocking request on its way to the worker pool and back.
  struct Job {
    int32_t id = 0;
    uint64_t held = 0;
    std::unique_ptr<Exchange> exchange;
    Response response;
  };
  static H2Session& of(void* user) { return *static_cast<H2Session*>(user); }

  bool init() {
    nghttp2_session_callbacks* raw_callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&raw_callbacks) != 0) return false;
    std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter> callbacks(raw_callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks.get(), onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks.get(), onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks.get(), onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks.get(), onDataChunk);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks.get(), onFrameSend);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks.get(), onStreamClose);
    nghttp2_session_callbacks_set_send_callback(callbacks.get(), onSend);
    nghttp2_session_callbacks_set_send_data_callback(callbacks.get(), onSendData);

    nghttp2_option* raw_option = nullptr;
    if (nghttp2_option_new(&raw_option) != 0) return false;
    std::unique_ptr<nghttp2_option, OptionDeleter> option(raw_option);
    // Window is given back as the body is taken, not as it arrives.
    nghttp2_option_set_no_auto_window_update(option.get(), 1);

    nghttp2_session* raw_session = nullptr;
    if (nghttp2_session_server_new2(&raw_session, callbacks.get(), this, option.get()) != 0) {
      return false;
    }
    session_.reset(raw_session);
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
         static_cast<uint32_t>(std::min<size_t>(server_.options.header_limit, UINT32_MAX))},
    };
    if (nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings, std::size(settings)) !=
        0) {
      return false;
    }
    return nghttp2_session_set_local_window_size(session_.get(), NGHTTP2_FLAG_NONE, 0,
                                                 kConnectionWindow) == 0;
  }

  tcp::socket& socket() { return boost::beast::get_lowest_layer(stream_); }

  Stream* find(int32_t id) {
    const auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // ---- reading ----

  void read() {
    reading_ = true;
    stream_.async_read_some(asio::buffer(in_.get(), kReadSize),
                            [self = shared_from_this()](error_code ec, size_t n) {
                              self->reading_ = false;
                              self->onRead(ec, n);
                            });
  }

  void onRead(error_code ec, size_t n) {
    if (closed_) return;
    if (ec) return closeNow();
    if (finishing_) return read();  // drained until the client closes
    const ssize_t rv = nghttp2_session_mem_recv(session_.get(), in_.get(), n);
    if (rv < 0) {
      // A wrong preface, a flood or a failed callback: a last GOAWAY, then the end.
      terminate(rv == NGHTTP2_ERR_FLOODED ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR);
    } else {
      dispatchReady();
    }
    flush();
    if (!closed_ && !finishing_ && !reading_ && nghttp2_session_want_read(session_.get())) read();
  }

  // ---- nghttp2 callbacks: they record what arrived and never write to the socket ----

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& self = of(user);
    self.header_started_ = self.last_activity_ = Clock::now();
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    self.streams_[frame->hd.stream_id] =
        std::make_unique<Stream>(frame->hd.stream_id, *self.server_.engine);
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& self = of(user);
    Stream* s = self.find(frame->hd.stream_id);
    if (s == nullptr) return 0;
    // Counted as SETTINGS_MAX_HEADER_LIST_SIZE counts. Past the limit the request is
    // answered with 431; far past it, the stream is reset without more decoding work.
    const size_t limit = self.server_.options.header_limit;
    s->header_bytes += namelen + valuelen + 32;
    if (s->header_bytes > limit) {
      if (s->header_bytes > 4 * limit) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      s->failure = 431;
    }
    if (s->failure != 0) return 0;
    const std::string_view n = bytes(name, namelen);
    const std::string_view v = bytes(value, valuelen);
    Request& req = s->exchange->Req();
    if (n.starts_with(':')) {
      if (n == ":method") {
        req.method = v;
      } else if (n == ":path") {
        req.target = v;
      } else if (n == ":authority") {
        s->authority = v;
      }
      return 0;
    }
    if (n == "cookie") {
      if (!s->cookies.empty()) s->cookies.append("; ");
      s->cookies.append(v);
      return 0;
    }
    req.headers.Add(canonicalName(n), std::string(v));
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& self = of(user);
    // A header block is contiguous: any frame that completes reading ends it.
    self.header_started_.reset();
    const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS: {
        Stream* s = self.find(frame->hd.stream_id);
        if (s == nullptr) break;
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) self.onRequestHeaders(*s, end_stream);
        if (end_stream) self.onRequestEnd(*s);
        break;
      }
      case NGHTTP2_DATA:
        if (end_stream) {
          if (Stream* s = self.find(frame->hd.stream_id)) self.onRequestEnd(*s);
        }
        break;
      case NGHTTP2_RST_STREAM:
        self.countReset();
        break;
      default:
        break;
    }
    return 0;
  }

  static int onDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data,
                         size_t len, void* user) {
    auto& self = of(user);
    self.last_activity_ = Clock::now();
    // The connection window comes back at once: what a stream holds is bounded by its
    // own window, and a stream kept waiting must not stall the others.
    nghttp2_session_consume_connection(session, len);
    Stream* s = self.find(id);
    if (s == nullptr || s->phase != Phase::kBody) {
      // Answered already (refused, too large): the rest of the body is dropped.
      nghttp2_session_consume_stream(session, id, len);
      if (s != nullptr) {
        s->drained += len;
        if (s->response_sent && s->drained > s->drain_allowance) self.stopBody(*s);
      }
      return 0;
    }
    if (s->received + len > s->exchange->BodyLimit()) {
      s->failure = 413;
      self.release(*s);
      self.ready(*s);
      nghttp2_session_consume_stream(session, id, len);
      return 0;
    }
    s->exchange->Feed(bytes(data, len));
    s->received += len;
    s->held += len;
    self.held_total_ += len;
    if (self.held_total_ <= kBodyBudget || self.oldestReceiving() == s) {
      nghttp2_session_consume_stream(session, id, len);
    } else {
      s->unconsumed += len;
      self.starved_ = true;
    }
    return 0;
  }

  static int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (!end_stream || (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA)) {
      return 0;
    }
    auto& self = of(user);
    Stream* s = self.find(frame->hd.stream_id);
    if (s == nullptr || s->request_ended) return 0;
    s->response_sent = true;
    if (s->drained > s->drain_allowance) self.stopBody(*s);
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    auto& self = of(user);
    const auto it = self.streams_.find(id);
    if (it == self.streams_.end()) return 0;
    self.release(*it->second);
    // The request goes with it (a form's temporary files too); a handler still on the
    // pool owns its own Exchange, and its answer finds the stream gone.
    self.streams_.erase(it);
    if (self.streams_.empty()) self.idle_since_ = Clock::now();
    return 0;
  }

  // Frames other than DATA, as nghttp2 serialises them, gathered for one write.
  static ssize_t onSend(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
    auto& self = of(user);
    if (self.out_.size() >= kWriteBatch) return NGHTTP2_ERR_WOULDBLOCK;
    self.out_.append(reinterpret_cast<const char*>(data), length);
    return static_cast<ssize_t>(length);
  }

  // How much of a response body goes in the next DATA frame. The bytes are copied once,
  // straight into the write (onSendData), not into nghttp2's frame buffer first. A full
  // batch pauses the sending before the frame is begun: onSendData always follows at
  // once and takes the whole frame, so no frame is left half done while its stream
  // may close.
  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t*, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void* user) {
    if (of(user).out_.size() >= kWriteBatch) return NGHTTP2_ERR_PAUSE;
    auto* s = static_cast<Stream*>(source->ptr);
    const uint64_t size = s->file ? s->file->Size() : s->body.size();
    const auto n = static_cast<size_t>(std::min<uint64_t>(size - s->framed, length));
    s->framed += n;
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (s->framed == size) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int onSendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* header,
                        size_t length, nghttp2_data_source* source, void* user) {
    auto& self = of(user);
    auto* s = static_cast<Stream*>(source->ptr);
    const char* data = nullptr;
    if (s->file) {
      const uint64_t size = s->file->Size();
      if (s->sent + length > s->chunk_start + s->chunk_size) {
        const auto want = static_cast<size_t>(std::min<uint64_t>(size - s->sent, kFileChunk));
        // Left uninitialised: the read fills it. The first read is the largest.
        if (!s->chunk) s->chunk.reset(new char[want]);
        // A file that shrank below its announced length resets the stream.
        auto got = s->file->Read(s->sent, std::span<char>(s->chunk.get(), want));
        if (!got || *got != want) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        s->chunk_start = s->sent;
        s->chunk_size = want;
      }
      data = s->chunk.get() + (s->sent - s->chunk_start);
    } else {
      data = s->body.data() + s->sent;
    }
    const size_t pad = frame->data.padlen;
    self.out_.append(reinterpret_cast<const char*>(header), 9);
    if (pad > 0) self.out_.push_back(static_cast<char>(pad - 1));
    self.out_.append(data, length);
    if (pad > 1) self.out_.append(pad - 1, '\0');
    s->sent += length;
    if (s->sent == (s->file ? s->file->Size() : s->body.size())) {
      s->file.reset();
      s->chunk.reset();
      s->body = std::string();
    }
    return 0;
  }

  // ---- requests ----

  void onRequestHeaders(Stream& s, bool end_stream) {
    Exchange& ex = *s.exchange;
    Request& req = ex.Req();
    s.head = req.method == "HEAD";
    if (s.failure != 0) return ready(s);
    req.version = 20;
    req.tls = true;
    req.remote_ip = remote_ip_;
    req.remote_port = remote_port_;
    if (!s.authority.empty()) req.headers.Set("Host", std::move(s.authority));
    if (!s.cookies.empty()) req.headers.Add("Cookie", std::move(s.cookies));
    // CONNECT carries no :path and has no route here.
    if (req.target.empty() || !SplitTarget(req.target, req)) {
      s.failure = 400;
      return ready(s);
    }
    if (!ex.Begin()) return ready(s);  // refused at admission: the body is never read
    const std::string_view length = req.headers.Get("Content-Length");
    uint64_t declared = 0;
    if (!length.empty() &&
        std::from_chars(length.data(), length.data() + length.size(), declared).ec == std::errc() &&
        declared > ex.BodyLimit()) {
      s.failure = 413;
      return ready(s);
    }
    if (!end_stream && EqualsIgnoreCase(req.headers.Get("Expect"), "100-continue")) {
      const nghttp2_nv status = nameValue(":status", "100");
      nghttp2_submit_headers(session_.get(), NGHTTP2_FLAG_NONE, s.id, nullptr, &status, 1, nullptr);
    }
    s.phase = Phase::kBody;
  }

  void onRequestEnd(Stream& s) {
    s.request_ended = true;
    if (s.phase != Phase::kBody) return;
    s.unconsumed = 0;  // no more body will come to use that window
    s.exchange->EndBody();
    ready(s);
  }

  void ready(Stream& s) {
    s.phase = Phase::kReady;
    ready_.push_back(s.id);
  }

  // Runs after nghttp2 has taken a read, outside its callbacks: answers on this thread
  // what cannot block, and hands the rest to the worker pool.
  void dispatchReady() {
    if (terminated_) {
      ready_.clear();
      return;
    }
    for (size_t i = 0; i < ready_.size(); ++i) {
      Stream* s = find(ready_[i]);
      if (s == nullptr || s->phase != Phase::kReady) continue;
      if (s->failure != 0) {
        submit(*s, FailureResponse(s->failure, failureText(s->failure)));
      } else if (!s->exchange->Blocking()) {
        submit(*s, s->exchange->Answer());
      } else if (running_ < kMaxConcurrentStreams) {
        runOnPool(*s);
      } else {
        waiting_.push_back(s->id);
      }
    }
    ready_.clear();
  }

  void runOnPool(Stream& s) {
    s.phase = Phase::kRunning;
    ++running_;
    // The body's share of the budget travels with the request and comes back with its
    // answer, so a stream reset meanwhile frees nothing that is still in use.
    Job job{s.id, std::exchange(s.held, 0), std::move(s.exchange), {}};
    server_.work->Post([self = shared_from_this(), job = std::move(job)]() mutable {
      self->work(std::move(job));
    });
  }

  // On a pool thread. The answer goes back to the connection's thread; one post
  // carries all the answers that gather before that thread takes them.
  void work(Job job) {
    job.response = job.exchange->Answer();
    job.exchange->ReleaseForm();
    bool first = false;
    {
      std::lock_guard lock(answered_mu_);
      first = answered_.empty();
      answered_.push_back(std::move(job));
    }
    if (first) asio::post(executor_, [self = shared_from_this()] { self->takeAnswers(); });
  }

  void takeAnswers() {
    std::vector<Job> done;
    {
      std::lock_guard lock(answered_mu_);
      done.swap(answered_);
    }
    for (Job& job : done) {
      --running_;
      held_total_ -= job.held;
      if (closed_) continue;
      // A stream the client reset meanwhile is gone, and its answer with it.
      if (Stream* s = find(job.id); s != nullptr && s->phase == Phase::kRunning) {
        submit(*s, std::move(job.response));
      }
    }
    if (closed_) return;
    while (!waiting_.empty() && running_ < kMaxConcurrentStreams && !terminated_) {
      Stream* s = find(waiting_.front());
      waiting_.pop_front();
      if (s != nullptr && s->phase == Phase::kReady) runOnPool(*s);
    }
    flush();
  }

  void submit(Stream& s, Response res) {
    s.phase = Phase::kAnswered;
    // A request refused at admission may still be sending its body. Taking in as much
    // as the route would have accepted costs no more than an accepted request, and
    // spares clients that treat the stop as a failure; past that it is stopped. A body
    // already too large, or a request the engine could not take, is stopped at once.
    if (s.exchange && s.failure == 0 && !s.request_ended) {
      s.drain_allowance = s.exchange->BodyLimit();
    }
    if (s.exchange) {
      s.exchange->ReleaseForm();
      s.exchange.reset();
    }
    release(s);
    DefaultContentType(res);
    const bool bodiless = BodilessStatus(res.status);
    const uint64_t size = bodiless ? 0 : BodySize(res);
    const std::string status = std::to_string(res.status);
    const std::string length = std::to_string(size);
    const auto& fields = res.headers.All();
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size() + 3);
    // Values are sent as they are, less any CR or LF, as on HTTP/1.1. Reserved up front
    // (and only when needed): the name-value pairs point into these strings.
    std::vector<std::string> cleaned;
    if (std::any_of(fields.begin(), fields.end(), [](const Headers::Field& f) {
          return f.second.find_first_of("\r\n") != std::string::npos;
        })) {
      cleaned.reserve(fields.size());
    }
    nva.push_back(nameValue(":status", status));
    for (const auto& [name, value] : fields) {
      if (droppedResponseField(name)) continue;
      if (value.find_first_of("\r\n") == std::string::npos) {
        nva.push_back(nameValue(name, value));  // nghttp2 lower-cases the copy it keeps
        continue;
      }
      std::string& v = cleaned.emplace_back(value);
      std::replace_if(
          v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
      nva.push_back(nameValue(name, v));
    }
    nva.push_back(nameValue("date", HttpDateNow()));
    if (!bodiless) nva.push_back(nameValue("content-length", length));

    nghttp2_data_provider provider{};
    const nghttp2_data_provider* data = nullptr;
    if (!bodiless && !s.head && size > 0) {
      if (res.file) {
        s.file = std::move(res.file);
      } else {
        s.body = std::move(res.body);
      }
      s.framed = 0;
      s.sent = 0;
      provider.source.ptr = &s;
      provider.read_callback = readBody;
      data = &provider;
    }
    if (nghttp2_submit_response(session_.get(), s.id, nva.data(), nva.size(), data) != 0) {
      nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
    }
  }

  // The response is complete before the request, and the rest of the body is not
  // wanted: RST_STREAM with NO_ERROR asks the client to stop; the response stands.
  void stopBody(Stream& s) {
    if (s.stop_sent) return;
    s.stop_sent = true;
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, s.id, NGHTTP2_NO_ERROR);
  }

  // ---- flow control of request bodies ----

  void release(Stream& s) { held_total_ -= std::exchange(s.held, 0); }

  Stream* oldestReceiving() {
    for (auto& [id, s] : streams_) {
      if (s->phase == Phase::kBody) return s.get();
    }
    return nullptr;
  }

  // Gives back the window held from streams while the budget was spent, as far as it
  // now allows, and always to the oldest stream still receiving.
  void grantWindows() {
    if (!starved_) return;
    Stream* oldest = oldestReceiving();
    bool still = false;
    for (auto& [id, s] : streams_) {
      if (s->unconsumed == 0) continue;
      if (held_total_ <= kBodyBudget || s.get() == oldest) {
        nghttp2_session_consume_stream(session_.get(), id, std::exchange(s->unconsumed, 0));
      } else {
        still = true;
      }
    }
    starved_ = still;
  }

  // ---- protection ----

  void countReset() {
    const auto now = Clock::now();
    if (now - reset_window_start_ >= kResetWindow) {
      reset_window_start_ = now;
      resets_ = 0;
    }
    if (++resets_ > kMaxResets && !terminated_) terminate(NGHTTP2_ENHANCE_YOUR_CALM);
  }

  // GOAWAY with this code; nothing more is read or answered, and the connection ends
  // once it is out.
  void terminate(uint32_t code) {
    if (terminated_) return;
    terminated_ = true;
    waiting_.clear();
    if (nghttp2_session_terminate_session(session_.get(), code) != 0) finish();
  }

  // ---- writing ----

  // The write loop: one write at a time, each a batch of frames nghttp2 produced. Runs
  // after every read, answer and finished write; nghttp2's callbacks only fill the
  // batch, they never write.
  void flush() {
    if (closed_ || writing_ || finishing_) return;
    grantWindows();
    out_.clear();
    // Fills out_ through onSend and onSendData up to about one batch.
    if (nghttp2_session_send(session_.get()) != 0) return closeNow();
    if (out_.empty()) {
      const bool done =
          !nghttp2_session_want_read(session_.get()) && !nghttp2_session_want_write(session_.get());
      if (done && (terminated_ || running_ == 0)) finish();
      return;
    }
    writing_ = true;
    last_write_ = Clock::now();
    asio::async_write(stream_, asio::buffer(out_),
                      [self = shared_from_this()](error_code ec, size_t) {
                        self->writing_ = false;
                        if (self->closed_) return;
                        if (ec) return self->closeNow();
                        self->last_write_ = self->last_activity_ = Clock::now();
                        self->flush();
                      });
  }

  // ---- time limits and the end ----

  void armWatchdog() {
    watchdog_.expires_after(std::chrono::seconds(1));
    watchdog_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->closed_) return;
      self->checkTimes();
      if (!self->closed_) self->armWatchdog();
    });
  }

  // The limits of ServerOptions as on HTTP/1.1: a write that makes no progress, a
  // header block left unfinished, a connection without streams for idle_timeout
  // (closed politely), streams whose client stays silent.
  void checkTimes() {
    const auto now = Clock::now();
    const ServerOptions& o = server_.options;
    if (finishing_) {
      if (now >= linger_until_) closeNow();
      return;
    }
    if (writing_ && now - last_write_ >= o.write_timeout) return closeNow();
    if (header_started_ && now - *header_started_ >= o.header_timeout) return closeNow();
    if (running_ > 0 || terminated_) return;
    if (streams_.empty()) {
      if (now - idle_since_ >= o.idle_timeout) {
        terminate(NGHTTP2_NO_ERROR);
        flush();
      }
    } else if (now - last_activity_ >= o.body_idle_timeout) {
      closeNow();
    }
  }

  // Everything is out: the sending side ends and input is drained for a moment.
  void finish() {
    if (finishing_ || closed_) return;
    finishing_ = true;
    linger_until_ = Clock::now() + kLinger;
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (!reading_) read();
  }

  void closeNow() {
    if (closed_) return;
    closed_ = true;
    watchdog_.cancel();
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
    // Requests, forms and file bodies go now, not when the last handler on the pool
    // lets go of the session; nghttp2 first, as it points into the streams.
    session_.reset();
    streams_.clear();
    ready_.clear();
    waiting_.clear();
  }

  Server::Impl& server_;
  ConnectionSlot slot_;
  SslStream stream_;
  asio::any_io_executor executor_;
  asio::steady_timer watchdog_;
  const std::string remote_ip_;
  const uint16_t remote_port_;
  std::unique_ptr<uint8_t[]> in_;
  std::string out_;

  // Ordered by id, so the oldest stream still receiving is the first one found.
  std::map<int32_t, std::unique_ptr<Stream>> streams_;
  SessionPtr session_;           // after streams_: destroyed first
  std::vector<int32_t> ready_;   // streams to answer once the current read is taken
  std::deque<int32_t> waiting_;  // blocking requests waiting for a place on the pool
  std::mutex answered_mu_;
  std::vector<Job> answered_;  // answers from the pool not yet taken; under answered_mu_
  size_t running_ = 0;         // handlers on the pool, reset streams included
  uint64_t held_total_ = 0;
  bool starved_ = false;  // some stream's window is held back

  bool reading_ = false;
  bool writing_ = false;
  bool terminated_ = false;  // GOAWAY submitted
  bool finishing_ = false;
  bool closed_ = false;

  Clock::time_point idle_since_;
  Clock::time_point last_activity_;
  Clock::time_point last_write_;
  Clock::time_point linger_until_;
  std::optional<Clock::time_point> header_started_;
  Clock::time_point reset_window_start_;
  int resets_ = 0;
};

}  // namespace

void StartH2Session(Server::Impl& server, SslStream stream, std::string remote_ip,
                    uint16_t remote_port) {
  std::make_shared<H2Session>(server, std::move(stream), std::move(remote_ip), remote_port)
      ->Start();
}

}  // namespace serverkit::http
