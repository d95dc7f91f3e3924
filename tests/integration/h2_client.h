#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

namespace mkbtest {

// A bare HTTP/2 client over TLS that writes frames by hand, for what no ordinary
// client does on purpose: streams reset as soon as they open, header blocks past the
// limits, reads paced by the test. Header blocks are coded with nghttp2's HPACK; the
// framing is its own. The server's certificate is not checked. Blocking; every read
// has a time limit.
class H2RawClient {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;

  struct Frame {
    uint8_t type = 0;
    uint8_t flags = 0;
    int32_t stream = 0;
    std::string payload;
  };

  struct Answer {
    Fields headers;  // the final response's, ":status" first
    std::string body;
    bool ended = false;                   // END_STREAM came
    std::optional<uint32_t> reset_code;   // RST_STREAM came, with this code
    std::optional<uint32_t> goaway_code;  // GOAWAY came, with this code

    std::string Header(std::string_view name) const;
  };

  // Connects with ALPN "h2" and sends the preface with an empty SETTINGS frame.
  // Connected() tells whether the server agreed to HTTP/2.
  explicit H2RawClient(uint16_t port);
  ~H2RawClient();
  H2RawClient(const H2RawClient&) = delete;
  H2RawClient& operator=(const H2RawClient&) = delete;

  bool Connected() const { return ssl_ != nullptr; }

  // A request on a new stream; returns the stream id. With end_stream false a body is
  // to follow through Data(). These three only queue their frames: Flush() sends what
  // is queued in one piece (one TLS record when it fits, so the server reads it at
  // once), and Next() flushes first.
  int32_t Request(const std::string& method, const std::string& path, Fields extra = {},
                  bool end_stream = true);
  void Data(int32_t stream, const std::string& bytes, bool end_stream);
  void Reset(int32_t stream, uint32_t code = NGHTTP2_CANCEL);
  void Flush();
  // Sends a TLS key update now, asking the server to update its own keys too.
  bool KeyUpdate();

  // The next frame, or nothing when the connection ended or stayed silent for the
  // timeout. SETTINGS are acknowledged and DATA is given its window back as a real
  // client would.
  std::optional<Frame> Next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Frames until the stream ends or is reset, or the connection ends (frames of
  // other streams are read past). Stops early once the body reaches stop_after bytes.
  Answer Await(int32_t stream, size_t stop_after = SIZE_MAX);
  // Reads until the connection ends; the GOAWAY code, if one came.
  std::optional<uint32_t> AwaitClose(std::chrono::milliseconds timeout);

  // The server's SETTINGS values seen so far, by identifier.
  std::optional<uint32_t> Setting(int32_t id) const;

 private:
  void frame(uint8_t type, uint8_t flags, int32_t stream, std::string_view payload);
  void sendAll(const std::string& bytes);
  Fields decode(const std::string& block);

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  nghttp2_hd_deflater* deflater_ = nullptr;
  nghttp2_hd_inflater* inflater_ = nullptr;
  std::string pending_;  // frames not yet sent
  std::string in_;       // bytes read, not yet framed
  int32_t next_stream_ = 1;
  std::set<int32_t> reset_;  // streams this client reset: no window goes back to them
  std::vector<std::pair<int32_t, uint32_t>> settings_;
};

}  // namespace mkbtest
