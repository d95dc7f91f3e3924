#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "serverkit/http/engine/body_budget.h"
#include "serverkit/http/engine/exchange.h"
#include "serverkit/http/engine/rapid_reset.h"
#include "serverkit/http/engine/session_clock.h"
#include "serverkit/http/engine/write_buffer.h"
#include "serverkit/http/server.h"

struct nghttp2_session;

namespace serverkit::http::engine {

// A blocking HTTP/2 request on its way to the worker pool and back.
struct H2Job {
  int32_t stream = 0;
  // Its body's share of the connection's budget, returned with the answer.
  uint64_t held = 0;
  std::unique_ptr<Exchange> exchange;
  Response response;
};

// The HTTP/2 side of one connection, without its socket: frames from the client go
// in through Receive(), frames for it come out of Produce(), and H2Session carries
// them over TLS. Every stream becomes one Request through the same route lookup,
// admission checks, body limits, multipart streaming, worker hand-off and chain as on
// HTTP/1.1. nghttp2 does the framing, HPACK and flow control; its callbacks only
// record what arrived or fill the buffer Produce() was given, and what they start (a
// response, a reset) is sent by the next Produce().
class H2Connection {
 public:
  // Streams a client may have open at once (SETTINGS_MAX_CONCURRENT_STREAMS). Also the
  // number of one connection's handlers that may be on the worker pool at once,
  // counting those whose stream the client has reset since: resetting streams frees
  // their slots in the protocol but not on the pool, so further requests wait instead
  // of piling up.
  static constexpr uint32_t kMaxConcurrentStreams = 100;
  // Produce() stops taking frames from nghttp2 past about this much: ten 20 KB answers
  // in one write and one send. Measured on two cores at 640 requests in flight, 256 KB
  // cost 44-47 us of server CPU per request, 128 KB 51-53 and 64 KB 55-69.
  static constexpr size_t kWriteBatch = size_t{256} * 1024;

  // What the connection needs of whoever carries it.
  class Host {
   public:
    virtual ~Host() = default;
    // Runs a blocking request on the worker pool; the job comes back through
    // TakeAnswers(), on the connection's thread.
    virtual void RunBlocking(H2Job job) = 0;
    // What a stream body's producer calls, from its own thread, when the stream has
    // more to send: it comes back as ResumeStream(stream), on the connection's thread.
    virtual std::function<void()> Waker(int32_t stream) = 0;
  };

  // What CheckTimes() found.
  enum class Timeout {
    kNone,
    kClose,      // a limit has passed: the connection ends at once
    kGoingAway,  // idle too long: a GOAWAY is queued for the next Produce()
  };

  H2Connection(const Engine& engine, const ServerOptions& options, const SessionClock& clock,
               Peer peer, Host& host);
  ~H2Connection();
  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;

  // Sets nghttp2 up and queues the server's SETTINGS. False when it could not start.
  [[nodiscard]] bool Start();

  // Bytes from the client, all of them taken. Requests that are complete are then
  // answered at once, or handed to the worker pool. A broken or abusive client (a
  // wrong preface, a flood, too many resets) gets a GOAWAY and nothing more is taken.
  void Receive(const uint8_t* data, size_t size);
  // Appends frames to send to out, up to about kWriteBatch. False on a failure that
  // ends the connection at once.
  [[nodiscard]] bool Produce(WriteBuffer& out);
  // Answers from the worker pool. A stream reset meanwhile is gone, and its answer
  // with it.
  void TakeAnswers(std::vector<H2Job> jobs);
  // A stream body that waited for its producer has more to send.
  void ResumeStream(int32_t stream);

  // Whether nghttp2 still expects frames from the client.
  bool WantsRead() const;
  // Whether all is said: nothing left to read or write, and no handler on the pool
  // whose answer is still owed (after a GOAWAY none is). Then the connection ends.
  bool Done() const;

  // Frames went out: the client is still there.
  void NoteWritten() { last_activity_ = clock_->Now(); }
  // The limits of ServerOptions as on HTTP/1.1: a header block left unfinished, a
  // connection without streams for idle_timeout (closed politely), streams whose
  // client stays silent for body_idle_timeout. The transport checks its own: a write
  // that makes no progress.
  Timeout CheckTimes();

  // Lets go of requests, forms and file bodies at once, rather than when the last
  // handler on the pool returns. Nothing else may be called afterwards except
  // TakeAnswers(), which then only counts the answers in.
  void Close();

 private:
  struct Stream;
  struct Callbacks;
  friend struct Callbacks;

  Stream* find(int32_t id);
  Stream* oldestReceiving();
  void onRequestHeaders(Stream& s, bool end_stream);
  void onRequestEnd(Stream& s);
  void ready(Stream& s);
  void dispatchReady();
  void runOnPool(Stream& s);
  void submit(Stream& s, Response res);
  void stopBody(Stream& s);
  void grantWindows();
  void countReset();
  void terminate(uint32_t code);

  const Engine* engine_;
  const ServerOptions* options_;
  const SessionClock* clock_;
  const Peer peer_;
  Host* host_;
  // The buffer Produce() fills, while it runs.
  WriteBuffer* out_ = nullptr;

  // Ordered by id, so the oldest stream still receiving is the first one found.
  std::map<int32_t, std::unique_ptr<Stream>> streams_;
  struct SessionDeleter {
    void operator()(nghttp2_session* s) const;
  };
  std::unique_ptr<nghttp2_session, SessionDeleter> session_;  // after streams_: goes first
  std::vector<int32_t> ready_;   // streams to answer once the current read is taken
  std::deque<int32_t> waiting_;  // blocking requests waiting for a place on the pool
  size_t running_ = 0;           // handlers on the pool, reset streams included
  BodyBudget budget_;
  RapidResetCounter resets_;

  bool terminated_ = false;  // GOAWAY submitted
  bool abandoned_ = false;   // a GOAWAY could not even be queued: end at once
  bool closed_ = false;

  Clock::time_point idle_since_;
  Clock::time_point last_activity_;
  std::optional<Clock::time_point> header_started_;
};

}  // namespace serverkit::http::engine
