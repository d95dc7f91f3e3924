#include "serverkit/http/engine/h2_connection.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <span>
#include <utility>

#include "serverkit/http/file_body.h"
#include "serverkit/http/protocol/http_date.h"

namespace serverkit::http::engine {

namespace {

// Receive windows: each stream's request body, and the connection as a whole.
constexpr int32_t kStreamWindow = 256 * 1024;
constexpr int32_t kConnectionWindow = 16 * 1024 * 1024;
// A file body is read from disk this much at a time and framed from memory.

struct CallbacksDeleter {
  void operator()(nghttp2_session_callbacks* c) const { nghttp2_session_callbacks_del(c); }
};
struct OptionDeleter {
  void operator()(nghttp2_option* o) const { nghttp2_option_del(o); }
};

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

}  // namespace

enum class Phase {
  kHeaders,   // the header block is arriving
  kBody,      // the body is arriving
  kReady,     // waiting to be answered
  kRunning,   // its handler is on the worker pool
  kAnswered,  // the response is going out
};

struct H2Connection::Stream {
  Stream(int32_t stream_id, const Engine& engine)
      : id(stream_id), exchange(std::make_unique<Exchange>(engine)) {}
  ~Stream() {
    if (stream_body) stream_body->Cancel();
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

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
  BodyShare share;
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
  // A stream body, and the piece of it being framed (framed and sent count within it).
  std::shared_ptr<BodyStream> stream_body;
  std::string piece;
};

void H2Connection::SessionDeleter::operator()(nghttp2_session* s) const { nghttp2_session_del(s); }

// nghttp2's callbacks: they record what arrived and fill the buffer of Produce(); they
// never start anything else themselves.
struct H2Connection::Callbacks {
  static H2Connection& of(void* user) { return *static_cast<H2Connection*>(user); }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& self = of(user);
    self.header_started_ = self.last_activity_ = self.clock_->Now();
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    self.streams_[frame->hd.stream_id] =
        std::make_unique<Stream>(frame->hd.stream_id, *self.engine_);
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
    const size_t limit = self.options_->header_limit;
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
    self.last_activity_ = self.clock_->Now();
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
      self.budget_.Release(s->share);
      self.ready(*s);
      nghttp2_session_consume_stream(session, id, len);
      return 0;
    }
    s->exchange->Feed(bytes(data, len));
    s->received += len;
    if (self.budget_.Arrive(s->share, len, self.oldestReceiving() == s)) {
      nghttp2_session_consume_stream(session, id, len);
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
    self.budget_.Release(it->second->share);
    // The request goes with it (a form's temporary files too); a handler still on the
    // pool owns its own Exchange, and its answer finds the stream gone.
    self.streams_.erase(it);
    if (self.streams_.empty()) self.idle_since_ = self.clock_->Now();
    return 0;
  }

  // Frames other than DATA, as nghttp2 serialises them, gathered for one write.
  static ssize_t onSend(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
    auto& self = of(user);
    if (self.out_->size() >= kWriteBatch) return NGHTTP2_ERR_WOULDBLOCK;
    self.out_->Append(data, length);
    return static_cast<ssize_t>(length);
  }

  // How much of a response body goes in the next DATA frame. The bytes are copied once,
  // straight into the write (onSendData), not into nghttp2's frame buffer first. A full
  // batch pauses the sending before the frame is begun: onSendData always follows at
  // once and takes the whole frame, so no frame is left half done while its stream
  // may close.
  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t*, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void* user) {
    if (of(user).out_->size() >= kWriteBatch) return NGHTTP2_ERR_PAUSE;
    auto* s = static_cast<Stream*>(source->ptr);
    if (s->stream_body) return readStream(of(user), *s, length, flags);
    const uint64_t size = s->file ? s->file->Size() : s->body.size();
    const auto n = static_cast<size_t>(std::min<uint64_t>(size - s->framed, length));
    s->framed += n;
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (s->framed == size) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // A stream body: the rest of the piece taken last, else the next one. Waiting for
  // the producer defers the stream until ResumeStream; a producer that gives up resets
  // it, so the client never takes the body for complete.
  static ssize_t readStream(H2Connection& self, Stream& s, size_t length, uint32_t* flags) {
    if (s.framed == s.piece.size()) {
      s.framed = 0;
      s.sent = 0;
      switch (s.stream_body->TakeOr(s.piece, self.host_->Waker(s.id))) {
        case BodyStream::Take::kWait:
          s.piece.clear();
          return NGHTTP2_ERR_DEFERRED;
        case BodyStream::Take::kAborted:
          return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        case BodyStream::Take::kEnd:
          s.piece.clear();
          s.stream_body.reset();
          *flags |= NGHTTP2_DATA_FLAG_EOF;
          return 0;
        case BodyStream::Take::kData:
          break;
      }
    }
    const size_t n = std::min(s.piece.size() - s.framed, length);
    s.framed += n;
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    return static_cast<ssize_t>(n);
  }

  static int onSendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* header,
                        size_t length, nghttp2_data_source* source, void* user) {
    WriteBuffer& out = *of(user).out_;
    auto* s = static_cast<Stream*>(source->ptr);
    const size_t frame_start = out.size();
    const size_t pad = frame->data.padlen;
    out.Append(header, 9);
    if (pad > 0) out.PushBack(static_cast<char>(pad - 1));
    if (s->stream_body) {
      out.Append(s->piece.data() + s->sent, length);  // sent counts within the piece
    } else if (s->file) {
      // Read straight into the write, with no buffer between. A file that shrank
      // below its announced length resets the stream.
      auto got = s->file->Read(s->sent, std::span<char>(out.Grow(length), length));
      if (!got || *got != length) {
        out.Truncate(frame_start);
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
    } else {
      out.Append(s->body.data() + s->sent, length);
    }
    if (pad > 1) out.Append(pad - 1, '\0');
    s->sent += length;
    if (!s->stream_body && s->sent == (s->file ? s->file->Size() : s->body.size())) {
      s->file.reset();
      s->body = std::string();
    }
    return 0;
  }
};

H2Connection::H2Connection(const Engine& engine, const ServerOptions& options,
                           const SessionClock& clock, Peer peer, Host& host)
    : engine_(&engine),
      options_(&options),
      clock_(&clock),
      peer_(std::move(peer)),
      host_(&host),
      resets_(clock),
      idle_since_(clock.Now()),
      last_activity_(idle_since_) {}

H2Connection::~H2Connection() = default;

bool H2Connection::Start() {
  nghttp2_session_callbacks* raw_callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&raw_callbacks) != 0) return false;
  std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter> callbacks(raw_callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks.get(),
                                                          Callbacks::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks.get(), Callbacks::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks.get(), Callbacks::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks.get(),
                                                            Callbacks::onDataChunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks.get(), Callbacks::onFrameSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks.get(), Callbacks::onStreamClose);
  nghttp2_session_callbacks_set_send_callback(callbacks.get(), Callbacks::onSend);
  nghttp2_session_callbacks_set_send_data_callback(callbacks.get(), Callbacks::onSendData);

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
       static_cast<uint32_t>(std::min<size_t>(options_->header_limit, UINT32_MAX))},
  };
  if (nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings, std::size(settings)) !=
      0) {
    return false;
  }
  return nghttp2_session_set_local_window_size(session_.get(), NGHTTP2_FLAG_NONE, 0,
                                               kConnectionWindow) == 0;
}

H2Connection::Stream* H2Connection::find(int32_t id) {
  const auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

// ---- reading ----

void H2Connection::Receive(const uint8_t* data, size_t size) {
  const ssize_t rv = nghttp2_session_mem_recv(session_.get(), data, size);
  if (rv < 0) {
    // A wrong preface, a flood or a failed callback: a last GOAWAY, then the end.
    terminate(rv == NGHTTP2_ERR_FLOODED ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR);
  } else {
    dispatchReady();
  }
}

bool H2Connection::WantsRead() const { return nghttp2_session_want_read(session_.get()) != 0; }

// ---- requests ----

void H2Connection::onRequestHeaders(Stream& s, bool end_stream) {
  Exchange& ex = *s.exchange;
  Request& req = ex.Req();
  s.head = req.method == "HEAD";
  if (s.failure != 0) return ready(s);
  req.version = 20;
  req.tls = true;
  req.remote_ip = peer_.ip;
  req.remote_port = peer_.port;
  if (!s.authority.empty()) req.headers.Set("Host", std::move(s.authority));
  if (!s.cookies.empty()) req.headers.Add("Cookie", std::move(s.cookies));
  // CONNECT carries no :path and has no route here.
  if (req.target.empty() || !SplitTarget(req.target, req)) {
    s.failure = 400;
    return ready(s);
  }
  switch (ex.Admit(DeclaredLength(req.headers), !end_stream)) {
    case NextStep::kAnswer:  // refused at admission: the body is never read
      return ready(s);
    case NextStep::kTooLarge:
      s.failure = 413;
      return ready(s);
    case NextStep::kContinue: {
      const nghttp2_nv status = nameValue(":status", "100");
      nghttp2_submit_headers(session_.get(), NGHTTP2_FLAG_NONE, s.id, nullptr, &status, 1, nullptr);
      break;
    }
    case NextStep::kReadBody:
      break;
  }
  s.phase = Phase::kBody;
}

void H2Connection::onRequestEnd(Stream& s) {
  s.request_ended = true;
  if (s.phase != Phase::kBody) return;
  BodyBudget::EndBody(s.share);
  s.exchange->EndBody();
  ready(s);
}

void H2Connection::ready(Stream& s) {
  s.phase = Phase::kReady;
  ready_.push_back(s.id);
}

// Runs after nghttp2 has taken a read, outside its callbacks: answers on this thread
// what cannot block, and hands the rest to the worker pool.
void H2Connection::dispatchReady() {
  if (terminated_) {
    ready_.clear();
    return;
  }
  for (size_t i = 0; i < ready_.size(); ++i) {
    Stream* s = find(ready_[i]);
    if (s == nullptr || s->phase != Phase::kReady) continue;
    if (s->failure != 0) {
      submit(*s, FailureResponse(s->failure));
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

void H2Connection::runOnPool(Stream& s) {
  s.phase = Phase::kRunning;
  ++running_;
  // The body's share of the budget travels with the request and comes back with its
  // answer, so a stream reset meanwhile frees nothing that is still in use.
  host_->RunBlocking(H2Job{s.id, BodyBudget::Lend(s.share), std::move(s.exchange), {}});
}

void H2Connection::TakeAnswers(std::vector<H2Job> jobs) {
  for (H2Job& job : jobs) {
    --running_;
    budget_.Return(job.held);
    if (closed_) continue;
    if (Stream* s = find(job.stream); s != nullptr && s->phase == Phase::kRunning) {
      submit(*s, std::move(job.response));
    }
  }
  if (closed_) return;
  while (!waiting_.empty() && running_ < kMaxConcurrentStreams && !terminated_) {
    Stream* s = find(waiting_.front());
    waiting_.pop_front();
    if (s != nullptr && s->phase == Phase::kReady) runOnPool(*s);
  }
}

void H2Connection::ResumeStream(int32_t stream) {
  if (closed_) return;
  if (const Stream* s = find(stream); s != nullptr && s->stream_body) {
    nghttp2_session_resume_data(session_.get(), stream);
  }
}

void H2Connection::submit(Stream& s, Response res) {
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
  budget_.Release(s.share);
  const Outgoing outgoing = PrepareResponse(res, s.head);
  const std::string status = std::to_string(res.status);
  const std::string length = std::to_string(outgoing.length);
  const auto& fields = res.headers.All();
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size() + 3);
  // Values that need cleaning are cleaned into these strings, which the name-value
  // pairs point into: reserved up front (and only when needed), so none moves.
  std::vector<std::string> cleaned;
  if (std::any_of(fields.begin(), fields.end(),
                  [](const Headers::Field& f) { return HasLineBreak(f.second); })) {
    cleaned.reserve(fields.size());
  }
  nva.push_back(nameValue(":status", status));
  for (const auto& [name, value] : fields) {
    if (!SendsField(name, 20)) continue;
    if (!HasLineBreak(value)) {
      nva.push_back(nameValue(name, value));  // nghttp2 lower-cases the copy it keeps
      continue;
    }
    std::string& v = cleaned.emplace_back();
    AppendFieldValue(v, value);
    nva.push_back(nameValue(name, v));
  }
  nva.push_back(nameValue("date", HttpDateNow()));
  if (outgoing.with_length) nva.push_back(nameValue("content-length", length));

  nghttp2_data_provider provider{};
  const nghttp2_data_provider* data = nullptr;
  if (outgoing.sends_body) {
    if (res.stream) {
      s.stream_body = std::move(res.stream);
      s.piece.clear();
    } else if (res.file) {
      s.file = std::move(res.file);
    } else {
      s.body = std::move(res.body);
    }
    s.framed = 0;
    s.sent = 0;
    provider.source.ptr = &s;
    provider.read_callback = Callbacks::readBody;
    data = &provider;
  }
  if (nghttp2_submit_response(session_.get(), s.id, nva.data(), nva.size(), data) != 0) {
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
  }
}

// The response is complete before the request, and the rest of the body is not
// wanted: RST_STREAM with NO_ERROR asks the client to stop; the response stands.
void H2Connection::stopBody(Stream& s) {
  if (s.stop_sent) return;
  s.stop_sent = true;
  nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, s.id, NGHTTP2_NO_ERROR);
}

// ---- flow control of request bodies ----

H2Connection::Stream* H2Connection::oldestReceiving() {
  for (auto& [id, s] : streams_) {
    if (s->phase == Phase::kBody) return s.get();
  }
  return nullptr;
}

// Gives back the window withheld from streams while the budget was spent, as far as
// it now allows, and always to the oldest stream still receiving.
void H2Connection::grantWindows() {
  if (!budget_.Starved()) return;
  const Stream* oldest = oldestReceiving();
  budget_.BeginRegrant();
  for (auto& [id, s] : streams_) {
    if (const uint64_t n = budget_.Regrant(s->share, s.get() == oldest); n > 0) {
      nghttp2_session_consume_stream(session_.get(), id, n);
    }
  }
}

// ---- protection ----

void H2Connection::countReset() {
  if (resets_.Count() && !terminated_) terminate(NGHTTP2_ENHANCE_YOUR_CALM);
}

// GOAWAY with this code; nothing more is read or answered, and the connection ends
// once it is out.
void H2Connection::terminate(uint32_t code) {
  if (terminated_) return;
  terminated_ = true;
  waiting_.clear();
  if (nghttp2_session_terminate_session(session_.get(), code) != 0) abandoned_ = true;
}

// ---- writing ----

bool H2Connection::Produce(WriteBuffer& out) {
  if (abandoned_) return true;
  grantWindows();
  out_ = &out;
  // Fills out through onSend and onSendData up to about one batch.
  const int rv = nghttp2_session_send(session_.get());
  out_ = nullptr;
  return rv == 0;
}

bool H2Connection::Done() const {
  if (abandoned_) return true;
  return !nghttp2_session_want_read(session_.get()) &&
         !nghttp2_session_want_write(session_.get()) && (terminated_ || running_ == 0);
}

// ---- time limits and the end ----

H2Connection::Timeout H2Connection::CheckTimes() {
  const auto now = clock_->Now();
  if (header_started_ && now - *header_started_ >= options_->header_timeout) {
    return Timeout::kClose;
  }
  if (running_ > 0 || terminated_) return Timeout::kNone;
  if (streams_.empty()) {
    if (now - idle_since_ >= options_->idle_timeout) {
      terminate(NGHTTP2_NO_ERROR);
      return Timeout::kGoingAway;
    }
  } else if (now - last_activity_ >= options_->body_idle_timeout) {
    return Timeout::kClose;
  }
  return Timeout::kNone;
}

void H2Connection::Close() {
  if (closed_) return;
  closed_ = true;
  // nghttp2 first, as it points into the streams.
  session_.reset();
  streams_.clear();
  ready_.clear();
  waiting_.clear();
}

}  // namespace serverkit::http::engine
