#pragma once

// How an HTTP/1.1 session reads a request: the wait for it, its head and its checks,
// its body, and the refusal of one the engine cannot take. Part of http1_session.h,
// which includes it at its end; not to be included on its own.

namespace serverkit::http::engine {

// A kept-alive connection may sit idle for idle_timeout; once the first byte of a
// request is in, the head must be complete within header_timeout.
template <class Stream>
inline void Http1Session<Stream>::waitForRequest() {
  if (buffer_.size() > 0) return readHeader();
  setDeadline(server_.options.idle_timeout);
  stream_.async_read_some(buffer_.prepare(kHeadReadSize),
                          [self = this->shared_from_this()](error_code ec, size_t n) {
                            if (ec) return self->close();
                            self->buffer_.commit(n);
                            self->readHeader();
                          });
}

template <class Stream>
inline void Http1Session<Stream>::readHeader() {
  parser_.emplace();
  parser_->header_limit(static_cast<uint32_t>(server_.options.header_limit));
  // The route is not known before the head is in; until then, the largest limit of
  // any route applies.
  parser_->body_limit(std::max(kNotFoundBodyLimit, server_.engine->MaxBodyLimit()));
  setDeadline(server_.options.header_timeout);
  boost::beast::http::async_read_header(
      stream_, buffer_, *parser_,
      [self = this->shared_from_this()](error_code ec, size_t) { self->onHeader(ec); });
}

template <class Stream>
inline void Http1Session<Stream>::onHeader(error_code ec) {
  namespace bhttp = boost::beast::http;
  if (ec == bhttp::error::header_limit) return fail(431);
  // A declared length past every route's limit is refused while the head is read.
  if (ec == bhttp::error::body_limit) return fail(413);
  if (ec) {
    if (isParseError(ec)) return fail(400);
    return close();
  }
  auto& msg = parser_->get();
  version_ = msg.version() == 10 ? 10 : 11;
  head_request_ = msg.method() == bhttp::verb::head;
  ex_.emplace(*server_.engine);
  Request& req = ex_->Req();
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.version = version_;
  req.remote_ip = peer_.ip;
  req.remote_port = peer_.port;
  req.tls = kTls;
  for (const auto& field : msg) {
    req.headers.Add(std::string(field.name_string()), std::string(field.value()));
  }
  const auto framing = CheckRequestHead(req);
  if (!framing) return fail(framing.error().status);
  // The parser reads the body by its own reading of the head. Should the two ever
  // differ, the body's end is in doubt, and the next request on the connection with it.
  if ((*framing == BodyFraming::kChunked) != parser_->chunked() ||
      (*framing == BodyFraming::kLength) != parser_->content_length().has_value()) {
    return fail(400);
  }

  std::optional<uint64_t> declared;
  if (const auto length = parser_->content_length()) declared = *length;
  switch (ex_->Admit(declared, !parser_->is_done())) {
    case NextStep::kAnswer:
      // The guard answers on this thread without the body, which is never read; a
      // connection with an unread body cannot be reused, so it then closes.
      keep_alive_ = parser_->is_done() && parser_->get().keep_alive();
      parser_.reset();
      clearDeadline();
      return write(ex_->Answer());
    case NextStep::kTooLarge:
      return fail(413);
    case NextStep::kContinue: {
      parser_->body_limit(ex_->BodyLimit());
      setDeadline(server_.options.write_timeout);
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      return boost::asio::async_write(stream_,
                                      boost::asio::buffer(kContinue.data(), kContinue.size()),
                                      [self = this->shared_from_this()](error_code e, size_t) {
                                        if (e) return self->close();
                                        self->readBody();
                                      });
    }
    case NextStep::kReadBody:
      parser_->body_limit(ex_->BodyLimit());
      return readBody();
  }
}

// The body is read piece by piece so that the deadline measures silence, not the
// length of an upload.
template <class Stream>
inline void Http1Session<Stream>::readBody() {
  if (const auto left = parser_->content_length_remaining();
      left && *left > buffer_.capacity() - buffer_.size()) {
    buffer_.reserve(buffer_.size() + std::min<uint64_t>(*left, kBodyReadSize));
  }
  feedForm();
  if (parser_->is_done()) return onRequest();
  setDeadline(server_.options.body_idle_timeout);
  boost::beast::http::async_read_some(stream_, buffer_, *parser_,
                                      [self = this->shared_from_this()](error_code ec, size_t) {
                                        namespace bhttp = boost::beast::http;
                                        if (ec == bhttp::error::body_limit) return self->fail(413);
                                        if (ec == bhttp::error::need_buffer)
                                          return self->readBody();
                                        if (ec) {
                                          if (isParseError(ec)) return self->fail(400);
                                          return self->close();
                                        }
                                        self->readBody();
                                      });
}

// A form route's body goes to the multipart parser piece by piece, as it arrives.
template <class Stream>
inline void Http1Session<Stream>::feedForm() {
  if (!ex_->StreamsForm()) return;
  std::string& body = parser_->get().body();
  ex_->Feed(body);
  body.clear();
}

template <class Stream>
inline void Http1Session<Stream>::onRequest() {
  keep_alive_ = parser_->get().keep_alive();
  if (!ex_->StreamsForm()) ex_->Req().body = std::move(parser_->get().body());
  ex_->EndBody();
  parser_.reset();
  if (buffer_.capacity() > kHeadReadSize) buffer_.shrink_to_fit();
  clearDeadline();
  if (ex_->Blocking()) {
    return hand_off_.Run(*server_.work, this->shared_from_this(), Job{&*ex_, {}});
  }
  write(ex_->Answer());
}

template <class Stream>
inline void Http1Session<Stream>::fail(int status) {
  parser_.reset();
  keep_alive_ = false;
  head_request_ = false;
  write(FailureResponse(status));
}

}  // namespace serverkit::http::engine
