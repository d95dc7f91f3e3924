#pragma once

// A stream of an HTTP/2 connection, and nghttp2's callbacks, as the two halves of
// H2Connection see them: h2_connection.cc sets nghttp2 up and takes what the client
// sends, h2_framing.cc submits the responses and frames what goes out. Included by
// those two files only.

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "serverkit/http/body_stream.h"
#include "serverkit/http/engine/body_budget.h"
#include "serverkit/http/engine/exchange.h"
#include "serverkit/http/engine/h2_connection.h"
#include "serverkit/http/file_body.h"

namespace serverkit::http::engine {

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

// nghttp2's callbacks: they record what arrived and fill the buffer of Produce(); they
// never start anything else themselves.
struct H2Connection::Callbacks {
  static H2Connection& of(void* user) { return *static_cast<H2Connection*>(user); }

  // What the client sends (h2_connection.cc).
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int onDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data,
                         size_t len, void* user);
  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user);

  // What goes out (h2_framing.cc).
  static int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static ssize_t onSend(nghttp2_session*, const uint8_t* data, size_t length, int, void* user);
  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t*, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void* user);
  static ssize_t readStream(H2Connection& self, Stream& s, size_t length, uint32_t* flags);
  static int onSendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* header,
                        size_t length, nghttp2_data_source* source, void* user);
};

inline H2Connection::Stream* H2Connection::find(int32_t id) {
  const auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

// A name-value pair for nghttp2 that points into name and value, which must outlive
// its use.
inline nghttp2_nv NameValue(std::string_view name, std::string_view value) {
  auto* n = reinterpret_cast<uint8_t*>(const_cast<char*>(name.data()));
  auto* v = reinterpret_cast<uint8_t*>(const_cast<char*>(value.data()));
  return nghttp2_nv{n, v, name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace serverkit::http::engine
