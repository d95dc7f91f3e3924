// H2Connection's set-up and receiving side: nghttp2's session and the callbacks of
// what the client sends, the requests they become and how they are dispatched, the
// flow control of request bodies, the protections and the time limits. What goes out
// is h2_framing.cc.
#include "serverkit/http/engine/h2_connection.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "serverkit/http/engine/h2_stream.h"

namespace serverkit::http::engine {

namespace {

// Receive windows: each stream's request body, and the connection as a whole.
constexpr int32_t kStreamWindow = 256 * 1024;
constexpr int32_t kConnectionWindow = 16 * 1024 * 1024;

struct CallbacksDeleter {
  void operator()(nghttp2_session_callbacks* c) const { nghttp2_session_callbacks_del(c); }
};
struct OptionDeleter {
  void operator()(nghttp2_option* o) const { nghttp2_option_del(o); }
};

std::string_view bytes(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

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

void H2Connection::SessionDeleter::operator()(nghttp2_session* s) const { nghttp2_session_del(s); }

// ---- set-up ----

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

// ---- what the client sends ----

int H2Connection::Callbacks::onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame,
                                            void* user) {
  auto& self = of(user);
  self.header_started_ = self.last_activity_ = self.clock_->Now();
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  self.streams_[frame->hd.stream_id] = std::make_unique<Stream>(frame->hd.stream_id, *self.engine_);
  return 0;
}

int H2Connection::Callbacks::onHeader(nghttp2_session*, const nghttp2_frame* frame,
                                      const uint8_t* name, size_t namelen, const uint8_t* value,
                                      size_t valuelen, uint8_t, void* user) {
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

int H2Connection::Callbacks::onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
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

int H2Connection::Callbacks::onDataChunk(nghttp2_session* session, uint8_t, int32_t id,
                                         const uint8_t* data, size_t len, void* user) {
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

int H2Connection::Callbacks::onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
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
      const nghttp2_nv status = NameValue(":status", "100");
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
