#pragma once

// How an HTTP/1.1 session writes an answer: its head, and a body from memory, from a
// file (sendfile on plain connections, chunks over TLS) or from a stream. Part of
// http1_session.h, which includes it at its end; not to be included on its own.

namespace serverkit::http::engine {

template <class Stream>
inline void Http1Session<Stream>::write(Response res) {
  // The handler is done with the form: its temporary files go now, not when the
  // next request on this connection arrives.
  if (ex_) ex_->ReleaseForm();
  const Outgoing out = PrepareResponse(res, head_request_);
  // HTTP/1.0 reads a stream to the connection's close.
  if (out.sends_body && out.streamed && version_ == 10) keep_alive_ = false;
  head_.clear();
  AppendHead(head_, version_, res, keep_alive_, out);
  setDeadline(server_.options.write_timeout);
  if (res.stream && out.sends_body) return writeStream(std::move(res.stream));
  if (res.file && out.sends_body) return writeFile(std::move(res.file));
  body_ = out.sends_body ? std::move(res.body) : std::string();
  auto done = [self = this->shared_from_this()](error_code ec, size_t) { self->onWritten(ec); };
  if constexpr (kTls) {
    boost::asio::async_write(stream_, headAnd(boost::asio::buffer(body_)), std::move(done));
  } else {
    const std::array<boost::asio::const_buffer, 2> buffers{boost::asio::buffer(head_),
                                                           boost::asio::buffer(body_)};
    boost::asio::async_write(stream_, buffers, std::move(done));
  }
}

// A file body goes out after the head, piece by piece; the deadline is renewed
// whenever the client takes more, so it measures silence, not the length of a
// download.
template <class Stream>
inline void Http1Session<Stream>::writeFile(std::unique_ptr<FileBody> file) {
  file_ = std::move(file);
  if constexpr (Traits::kSendfile) {
    sender_.emplace(head_, *file_);
    error_code ec;
    if (!socket().native_non_blocking()) socket().native_non_blocking(true, ec);
    if (ec) return close();
    sendDirect();
  } else {
    chunks_.emplace(*file_, kChunkSize);
    file_pos_ = 0;
    sendChunk(true);
  }
}

// Plain TCP: as much as the socket takes, then a wait until it can take more.
template <class Stream>
inline void Http1Session<Stream>::sendDirect() {
  if constexpr (Traits::kSendfile) {
    if (closed_ || !socket().is_open()) return close();
    switch (sender_->Send(socket().native_handle(), kTurnBudget)) {
      case SendfileWriter::Progress::kDone:
        return onWritten({});
      case SendfileWriter::Progress::kFailed:
        return close();
      case SendfileWriter::Progress::kBlocked:
        return socket().async_wait(tcp::socket::wait_write,
                                   [self = this->shared_from_this()](error_code ec) {
                                     if (ec) return self->close();
                                     self->setDeadline(self->server_.options.write_timeout);
                                     self->sendDirect();
                                   });
      case SendfileWriter::Progress::kTurnOver:
        return boost::asio::post(stream_.get_executor(),
                                 [self = this->shared_from_this()] { self->sendDirect(); });
    }
  }
}

// Otherwise: one chunk of the body in memory at a time, encrypted by the stream; the
// head goes with the first chunk.
template <class Stream>
inline void Http1Session<Stream>::sendChunk(bool first) {
  auto chunk = chunks_->ReadAt(file_pos_);
  if (!chunk) return close();
  if (chunk->empty()) return onWritten({});
  file_pos_ += chunk->size();
  const boost::asio::const_buffer data(chunk->data(), chunk->size());
  auto next = [self = this->shared_from_this()](error_code ec, size_t) {
    if (ec) return self->close();
    self->setDeadline(self->server_.options.write_timeout);
    self->sendChunk(false);
  };
  if (first) return boost::asio::async_write(stream_, headAnd(data), std::move(next));
  boost::asio::async_write(stream_, data, std::move(next));
}

// A stream body goes out as its producer makes it: the head first, then each piece
// taken, as one chunk of the chunked coding (HTTP/1.1) or as it is (HTTP/1.0), and
// the last chunk at the end. Waiting for the producer counts as silence, as a write
// does; a producer that gives up closes the connection, so the body is never taken
// for complete.
template <class Stream>
inline void Http1Session<Stream>::writeStream(std::shared_ptr<BodyStream> stream) {
  stream_body_ = std::move(stream);
  boost::asio::async_write(stream_, boost::asio::buffer(head_),
                           [self = this->shared_from_this()](error_code ec, size_t) {
                             if (ec) return self->close();
                             self->pumpStream();
                           });
}

template <class Stream>
inline void Http1Session<Stream>::pumpStream() {
  if (closed_ || !stream_body_) return;
  setDeadline(server_.options.write_timeout);
  auto wake = [self = this->shared_from_this()] {
    boost::asio::post(self->stream_.get_executor(), [self] { self->pumpStream(); });
  };
  auto next = [self = this->shared_from_this()](error_code ec, size_t) {
    if (ec) return self->close();
    self->pumpStream();
  };
  const bool chunked = version_ != 10;
  switch (stream_body_->TakeOr(piece_, std::move(wake))) {
    case BodyStream::Take::kWait:
      return;
    case BodyStream::Take::kAborted:
      return close();
    case BodyStream::Take::kEnd: {
      stream_body_.reset();
      if (!chunked) return onWritten({});
      static constexpr std::string_view kLastChunk = "0\r\n\r\n";
      return boost::asio::async_write(
          stream_, boost::asio::buffer(kLastChunk.data(), kLastChunk.size()),
          [self = this->shared_from_this()](error_code ec, size_t) { self->onWritten(ec); });
    }
    case BodyStream::Take::kData:
      break;
  }
  if (!chunked) return boost::asio::async_write(stream_, boost::asio::buffer(piece_), next);
  char size[2 * sizeof(size_t)];
  chunk_head_.assign(size, std::to_chars(size, size + sizeof size, piece_.size(), 16).ptr);
  chunk_head_.append("\r\n");
  piece_.append("\r\n");
  if constexpr (kTls) {
    // One buffer: see headAnd.
    piece_.insert(0, chunk_head_);
    return boost::asio::async_write(stream_, boost::asio::buffer(piece_), next);
  } else {
    const std::array<boost::asio::const_buffer, 2> buffers{boost::asio::buffer(chunk_head_),
                                                           boost::asio::buffer(piece_)};
    return boost::asio::async_write(stream_, buffers, next);
  }
}

template <class Stream>
inline void Http1Session<Stream>::onWritten(error_code ec) {
  sender_.reset();
  chunks_.reset();
  file_.reset();
  piece_ = std::string();
  if (ec || !keep_alive_) return close();
  waitForRequest();
}

}  // namespace serverkit::http::engine
