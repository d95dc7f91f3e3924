// H2Connection's sending side: responses submitted to nghttp2, their bodies framed
// straight into the write, and the batches Produce() fills. Setting nghttp2 up and
// taking what the client sends is h2_connection.cc.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "serverkit/http/engine/h2_connection.h"
#include "serverkit/http/engine/h2_stream.h"
#include "serverkit/http/protocol/http_date.h"

namespace serverkit::http::engine {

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
  nva.push_back(NameValue(":status", status));
  for (const auto& [name, value] : fields) {
    if (!SendsField(name, 20)) continue;
    if (!HasLineBreak(value)) {
      nva.push_back(NameValue(name, value));  // nghttp2 lower-cases the copy it keeps
      continue;
    }
    std::string& v = cleaned.emplace_back();
    AppendFieldValue(v, value);
    nva.push_back(NameValue(name, v));
  }
  nva.push_back(NameValue("date", HttpDateNow()));
  if (outgoing.with_length) nva.push_back(NameValue("content-length", length));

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

// ---- the callbacks of sending ----

int H2Connection::Callbacks::onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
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

// Frames other than DATA, as nghttp2 serialises them, gathered for one write.
ssize_t H2Connection::Callbacks::onSend(nghttp2_session*, const uint8_t* data, size_t length, int,
                                        void* user) {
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
ssize_t H2Connection::Callbacks::readBody(nghttp2_session*, int32_t, uint8_t*, size_t length,
                                          uint32_t* flags, nghttp2_data_source* source,
                                          void* user) {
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
ssize_t H2Connection::Callbacks::readStream(H2Connection& self, Stream& s, size_t length,
                                            uint32_t* flags) {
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

int H2Connection::Callbacks::onSendData(nghttp2_session*, nghttp2_frame* frame,
                                        const uint8_t* header, size_t length,
                                        nghttp2_data_source* source, void* user) {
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

}  // namespace serverkit::http::engine
