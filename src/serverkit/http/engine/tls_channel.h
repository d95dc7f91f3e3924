#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "serverkit/http/engine/write_buffer.h"

namespace serverkit::http::engine {

// TLS for an HTTP/2 connection once its handshake is done, without the TLS stream's
// own buffers: records are read from the bytes the session received and written
// straight into one buffer that the session sends whole. A batch of frames then costs
// one copy (the encryption's) and one send, where the stream copied each 16 KB record
// twice more and sent each on its own.
//
// The channel takes over ssl's input and output, with any input the handshake read
// past its end; ssl stays owned where it was, and must outlive the channel's use. One
// thread at a time, as the session's.
class TlsChannel {
 public:
  explicit TlsChannel(SSL* ssl);
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  // Ciphertext received from the peer.
  void Feed(const uint8_t* data, size_t size);

  // Decrypts into buf what the input holds, up to size bytes: the bytes given, 0 when
  // more input is needed, kClosed when the peer ended TLS, kFailed on a TLS error.
  static constexpr long kClosed = -1;
  static constexpr long kFailed = -2;
  long Read(uint8_t* buf, size_t size);

  // Encrypts plain into the output; false on a TLS error.
  bool Write(std::string_view plain);

  // Ciphertext to send: what Write made, and what TLS itself answers (a key update).
  WriteBuffer& Output() { return out_; }

 private:
  static int bioWrite(BIO* bio, const char* data, size_t size, size_t* written);
  static int bioRead(BIO* bio, char* buf, size_t size, size_t* read);
  static long bioCtrl(BIO* bio, int cmd, long num, void* ptr);
  static BIO_METHOD* method();

  SSL* ssl_;
  std::string in_;  // received; TLS has read it up to in_at_
  size_t in_at_ = 0;
  WriteBuffer out_;
};

}  // namespace serverkit::http::engine
