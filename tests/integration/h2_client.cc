/*
 * Speaks HTTP/2 over TLS to a server on the loopback address, frame by frame, so that a test
 * decides what is sent and sees what comes back. Requests, data and resets are queued in pending_
 * and go out at Flush, which Next also calls before it reads. Next cuts the incoming bytes into
 * frames and answers settings, pings and flow control by itself; Await and AwaitClose are loops
 * around it. Header compression has state for the whole connection, so blocks must be decoded in
 * the order received. A null ssl_ means closed, or h2 never agreed.
 */
#include "h2_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace mkbtest {

namespace {

constexpr size_t kFrameSize = 16384;  // the default SETTINGS_MAX_FRAME_SIZE
constexpr uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4, kPing = 0x6,
                  kGoaway = 0x7, kWindowUpdate = 0x8, kContinuation = 0x9;
// The same bit means different things by frame type: 0x1 is END_STREAM on HEADERS and DATA but ACK
// on SETTINGS and PING, so test a flag together with the type.
constexpr uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4, kPadded = 0x8, kPriority = 0x20;

// Reads a big-endian number; the caller makes sure that four bytes are there. The step through
// uint8_t keeps a byte of 0x80 or more from being sign-extended where char is signed.
uint32_t be32(std::string_view s, size_t at) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3]));
}

std::string put32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// Holds pointers into both strings, which therefore have to outlive the encoder call.
nghttp2_nv nv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

// The payload of HEADERS or DATA less its padding and priority fields.
std::string_view content(uint8_t type, uint8_t flags, std::string_view p) {
  // A padded payload starts with the pad's length and ends with the pad: 10 bytes with a pad of 3
  // leave 6 of content.
  size_t pad = 0;
  if (flags & kPadded) {
    if (p.empty()) return {};
    pad = static_cast<uint8_t>(p[0]);
    p.remove_prefix(1);
  }
  // The priority fields, a 4-byte dependency and a weight, follow the pad length, so they can be
  // cut only after it.
  if (type == kHeaders && (flags & kPriority)) p.remove_prefix(std::min<size_t>(5, p.size()));
  // The min gives an empty view, not a wrapped-around length, when the pad claims more than is
  // left.
  return p.substr(0, p.size() - std::min(pad, p.size()));
}

}  // namespace

// The first field of that name, or an empty string. The comparison is exact, and HTTP/2 sends
// names in lower case, so ask in lower case.
std::string H2RawClient::Answer::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return {};
}

// Throws when there is no TCP connection, but returns with ssl_ null when the server does not
// agree on h2; Flush and Next then do nothing.
H2RawClient::H2RawClient(uint16_t port) {
  nghttp2_hd_deflate_new(&deflater_, 4096);
  nghttp2_hd_inflate_new(&inflater_);
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("connect");
  }
  ctx_ = SSL_CTX_new(TLS_client_method());
  // ALPN lists each name after its length byte. The literal's closing NUL is left out, so 3 of its
  // 4 bytes are sent.
  static const unsigned char kAlpn[] = "\x02h2";
  SSL_CTX_set_alpn_protos(ctx_, kAlpn, sizeof kAlpn - 1);
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd_);
  SSL_set_tlsext_host_name(ssl, "localhost");
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  // proto stays null after a failed handshake or without an ALPN answer, so the one check below
  // covers both, and another protocol too.
  if (SSL_connect(ssl) == 1) SSL_get0_alpn_selected(ssl, &proto, &len);
  if (proto == nullptr || std::string_view(reinterpret_cast<const char*>(proto), len) != "h2") {
    SSL_free(ssl);
    return;
  }
  ssl_ = ssl;
  // The preface has to be the first bytes on the connection, with a SETTINGS frame right after it;
  // an empty one keeps the defaults.
  pending_ = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  frame(kSettings, 0, 0, {});
  Flush();
}

H2RawClient::~H2RawClient() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  // SSL_set_fd leaves the socket with the caller, so freeing the SSL does not close it.
  if (fd_ >= 0) ::close(fd_);
  nghttp2_hd_deflate_del(deflater_);
  nghttp2_hd_inflate_del(inflater_);
}

// Only queues. The 9-byte header is a 24-bit length, type, flags and a 31-bit stream number with
// the reserved bit cleared; a payload of 16384 has the length bytes 00 40 00.
void H2RawClient::frame(uint8_t type, uint8_t flags, int32_t stream, std::string_view payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  pending_.push_back(static_cast<char>(n >> 16));
  pending_.push_back(static_cast<char>(n >> 8));
  pending_.push_back(static_cast<char>(n));
  pending_.push_back(static_cast<char>(type));
  pending_.push_back(static_cast<char>(flags));
  pending_.append(put32(static_cast<uint32_t>(stream) & 0x7fffffffu));
  pending_.append(payload);
}

void H2RawClient::sendAll(const std::string& bytes) {
  size_t sent = 0;
  while (ssl_ != nullptr && sent < bytes.size()) {
    const int n = SSL_write(ssl_, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
    if (n <= 0) return;  // the server closed; what it said is still to be read
    sent += static_cast<size_t>(n);
  }
}

void H2RawClient::Flush() {
  sendAll(pending_);
  pending_.clear();
}

// Queued frames go first, under the old keys. The request form asks the server to renew its keys
// as well, and SSL_do_handshake sends the message. Needs TLS 1.3 and an open connection.
bool H2RawClient::KeyUpdate() {
  Flush();
  return SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED) == 1 && SSL_do_handshake(ssl_) == 1;
}

int32_t H2RawClient::Request(const std::string& method, const std::string& path, Fields extra,
                             bool end_stream) {
  const int32_t id = next_stream_;
  // Streams opened by a client have odd numbers, so the next one is two further.
  next_stream_ += 2;
  Fields fields = {
      {":method", method}, {":scheme", "https"}, {":authority", "localhost"}, {":path", path}};
  // The pseudo-headers must come before ordinary fields, so the extra ones go last.
  fields.insert(fields.end(), extra.begin(), extra.end());
  std::vector<nghttp2_nv> nva;
  for (const auto& [k, v] : fields) nva.push_back(nv(k, v));
  std::string block(nghttp2_hd_deflate_bound(deflater_, nva.data(), nva.size()), '\0');
  const ssize_t n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<uint8_t*>(block.data()),
                                          block.size(), nva.data(), nva.size());
  if (n < 0) throw std::runtime_error("HPACK encoding failed");
  block.resize(static_cast<size_t>(n));
  // HEADERS, then CONTINUATION frames for what does not fit in one frame.
  for (size_t at = 0; at == 0 || at < block.size(); at += kFrameSize) {
    // A block of 40000 bytes becomes frames of 16384, 16384 and 7232, with END_HEADERS on the last
    // alone. END_STREAM belongs on HEADERS, the first.
    const bool last = at + kFrameSize >= block.size();
    uint8_t flags = last ? kEndHeaders : 0;
    if (at == 0 && end_stream) flags |= kEndStream;
    frame(at == 0 ? kHeaders : kContinuation, flags, id,
          std::string_view(block).substr(at, kFrameSize));
  }
  return id;
}

// Empty bytes still make one frame, so a stream can be ended without data. The server's
// flow-control windows are not consulted; how much may be sent is up to the caller.
void H2RawClient::Data(int32_t stream, const std::string& bytes, bool end_stream) {
  for (size_t at = 0; at == 0 || at < bytes.size(); at += kFrameSize) {
    const bool last = at + kFrameSize >= bytes.size();
    frame(kData, last && end_stream ? kEndStream : 0, stream,
          std::string_view(bytes).substr(at, kFrameSize));
  }
}

void H2RawClient::Reset(int32_t stream, uint32_t code) {
  // Next looks here to stop widening this stream's window.
  reset_.insert(stream);
  frame(kRstStream, 0, stream, put32(code));
}

// Call it once for each block received, also for unwanted ones, since decoding updates the table
// later blocks refer to.
H2RawClient::Fields H2RawClient::decode(const std::string& block) {
  Fields out;
  auto* in = reinterpret_cast<const uint8_t*>(block.data());
  size_t left = block.size();
  while (true) {
    nghttp2_nv field;
    int flags = 0;
    const ssize_t n = nghttp2_hd_inflate_hd2(inflater_, &field, &flags, in, left, 1);
    if (n < 0) throw std::runtime_error("HPACK decoding failed");
    in += n;
    left -= static_cast<size_t>(n);
    if (flags & NGHTTP2_HD_INFLATE_EMIT) {
      // Copied at once, because the decoder's pointers hold only until its next call.
      out.emplace_back(std::string(reinterpret_cast<const char*>(field.name), field.namelen),
                       std::string(reinterpret_cast<const char*>(field.value), field.valuelen));
    }
    if (flags & NGHTTP2_HD_INFLATE_FINAL) {
      nghttp2_hd_inflate_end_headers(inflater_);
      return out;
    }
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) return out;
  }
}

// The next whole frame, or nothing on timeout or close. A header block comes as one HEADERS frame,
// joined but still compressed.
std::optional<H2RawClient::Frame> H2RawClient::Next(std::chrono::milliseconds timeout) {
  Flush();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string block;  // a header block across CONTINUATION frames
  Frame headers;
  while (ssl_ != nullptr) {
    // The length is the top 24 bits of the first four bytes: 00 00 05 01 gives 0x501 >> 8 = 5, so
    // 14 bytes are needed.
    if (in_.size() >= 9 && in_.size() >= 9 + (be32(in_, 0) >> 8)) {
      Frame f;
      const size_t len = be32(in_, 0) >> 8;
      f.type = static_cast<uint8_t>(in_[3]);
      f.flags = static_cast<uint8_t>(in_[4]);
      f.stream = static_cast<int32_t>(be32(in_, 5) & 0x7fffffffu);
      f.payload = in_.substr(9, len);
      in_.erase(0, 9 + len);
      if (f.type == kSettings && !(f.flags & kAck)) {
        for (size_t at = 0; at + 6 <= f.payload.size(); at += 6) {
          const int32_t id =
              (static_cast<uint8_t>(f.payload[at]) << 8) | static_cast<uint8_t>(f.payload[at + 1]);
          settings_.emplace_back(id, be32(f.payload, at + 2));
        }
        frame(kSettings, kAck, 0, {});
        Flush();
      } else if (f.type == kPing && !(f.flags & kAck)) {
        frame(kPing, kAck, 0, f.payload);
        Flush();
      } else if (f.type == kData) {
        f.payload = std::string(content(kData, f.flags, f.payload));
        // Flow control counts padding too, so len, taken before the padding was cut, is what is
        // given back. An increment of 0 would be a protocol error.
        if (len > 0) {
          frame(kWindowUpdate, 0, 0, put32(static_cast<uint32_t>(len)));
          if (!reset_.count(f.stream) && !(f.flags & kEndStream)) {
            frame(kWindowUpdate, 0, f.stream, put32(static_cast<uint32_t>(len)));
          }
          Flush();
        }
      } else if (f.type == kHeaders || f.type == kContinuation) {
        if (f.type == kHeaders) {
          headers = f;
          block = std::string(content(kHeaders, f.flags, f.payload));
        } else {
          block += f.payload;
        }
        if (!(f.flags & kEndHeaders)) continue;
        headers.payload = std::move(block);
        headers.flags |= kEndHeaders;
        return headers;
      }
      return f;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Bytes already decrypted inside the SSL do not make the socket readable, so poll could wait
    // for nothing while they lie there.
    if (SSL_pending(ssl_) == 0) {
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
    }
    char buf[16384];
    const int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) {
      // No whole frame is lost here: the loop reads only when in_ does not hold one.
      SSL_free(ssl_);
      ssl_ = nullptr;
      return std::nullopt;
    }
    in_.append(buf, static_cast<size_t>(n));
  }
  return std::nullopt;
}

// Collects one stream's answer until it ends, is reset or reaches stop_after bytes, or Next gives
// nothing. Frames of other streams are dropped, so their answers can't be awaited afterwards.
H2RawClient::Answer H2RawClient::Await(int32_t stream, size_t stop_after) {
  Answer a;
  while (auto f = Next()) {
    if (f->type == kGoaway && f->payload.size() >= 8) a.goaway_code = be32(f->payload, 4);
    // Every header block goes through the decoder, whichever stream it is for.
    Fields fields;
    if (f->type == kHeaders) fields = decode(f->payload);
    if (f->stream != stream) continue;
    if (f->type == kHeaders) {
      // The status is the first field, so "103" marks an interim answer, which is skipped. Of the
      // other blocks the latest stays.
      const bool informational = !fields.empty() && fields[0].second.starts_with("1");
      if (!informational) a.headers = std::move(fields);
    } else if (f->type == kData) {
      a.body += f->payload;
      if (a.body.size() >= stop_after) return a;
    } else if (f->type == kRstStream && f->payload.size() >= 4) {
      a.reset_code = be32(f->payload, 0);
      return a;
    }
    if (f->flags & kEndStream && (f->type == kHeaders || f->type == kData)) {
      a.ended = true;
      return a;
    }
  }
  return a;
}

// The last GOAWAY code seen, if any. It returns at the deadline too, so a result alone does not
// prove that the connection closed.
std::optional<uint32_t> H2RawClient::AwaitClose(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<uint32_t> code;
  while (ssl_ != nullptr) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto f = Next(left);
    if (!f) continue;  // silence ends the wait through the deadline, a close at once
    if (f->type == kHeaders) decode(f->payload);
    if (f->type == kGoaway && f->payload.size() >= 8) code = be32(f->payload, 4);
  }
  return code;
}

// Knows only the settings that Next has read so far, and gives the first value received for an id.
std::optional<uint32_t> H2RawClient::Setting(int32_t id) const {
  for (const auto& [k, v] : settings_) {
    if (k == id) return v;
  }
  return std::nullopt;
}

}  // namespace mkbtest
