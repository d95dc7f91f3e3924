#include "serverkit/http/engine/tls_channel.h"

#include <openssl/err.h>

#include <algorithm>
#include <cstring>

namespace serverkit::http::engine {

TlsChannel::TlsChannel(SSL* ssl) : ssl_(ssl) {
  // HTTP/2 forbids renegotiation.
  SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION);
  // What the handshake read past its end (the client's first frames, often) waits in
  // the old input, the TLS end of the stream's buffer pair; it is taken over before the
  // old input goes. The stream keeps nothing of its own past the pair: it reads at
  // most a pair's size at a time, and the handshake emptied the pair before the read
  // that finished it.
  char buf[4096];
  for (int n; (n = BIO_read(SSL_get_rbio(ssl_), buf, sizeof buf)) > 0;) {
    in_.append(buf, static_cast<size_t>(n));
  }
  BIO* bio = BIO_new(method());
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);  // frees the old input and output
}

void TlsChannel::Feed(const uint8_t* data, size_t size) {
  // What TLS read is dropped first; at most the start of a record is left, so a long
  // upload never piles up here.
  in_.erase(0, in_at_);
  in_at_ = 0;
  in_.append(reinterpret_cast<const char*>(data), size);
}

long TlsChannel::Read(uint8_t* buf, size_t size) {
  size_t n = 0;
  if (SSL_read_ex(ssl_, buf, size, &n) == 1) return static_cast<long>(n);
  const int err = SSL_get_error(ssl_, 0);
  if (err == SSL_ERROR_WANT_READ) return 0;
  ERR_clear_error();
  return err == SSL_ERROR_ZERO_RETURN ? kClosed : kFailed;
}

bool TlsChannel::Write(std::string_view plain) {
  // The output never refuses, so each call takes at least a record; the loop is for
  // the partial writes the stream's engine enabled.
  for (size_t at = 0; at < plain.size();) {
    size_t n = 0;
    if (SSL_write_ex(ssl_, plain.data() + at, plain.size() - at, &n) != 1) {
      ERR_clear_error();
      return false;
    }
    at += n;
  }
  return true;
}

int TlsChannel::bioWrite(BIO* bio, const char* data, size_t size, size_t* written) {
  auto* self = static_cast<TlsChannel*>(BIO_get_data(bio));
  self->out_.Append(data, size);
  *written = size;
  return 1;
}

int TlsChannel::bioRead(BIO* bio, char* buf, size_t size, size_t* read) {
  auto* self = static_cast<TlsChannel*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const size_t available = self->in_.size() - self->in_at_;
  if (available == 0) {
    BIO_set_retry_read(bio);
    *read = 0;
    return 0;
  }
  const size_t n = std::min(size, available);
  std::memcpy(buf, self->in_.data() + self->in_at_, n);
  self->in_at_ += n;
  *read = n;
  return 1;
}

long TlsChannel::bioCtrl(BIO*, int cmd, long, void*) {
  // Output is taken as it is written, so there is nothing to flush.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD* TlsChannel::method() {
  static BIO_METHOD* const m = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls channel");
    BIO_meth_set_write_ex(made, bioWrite);
    BIO_meth_set_read_ex(made, bioRead);
    BIO_meth_set_ctrl(made, bioCtrl);
    return made;
  }();
  return m;
}

}  // namespace serverkit::http::engine
