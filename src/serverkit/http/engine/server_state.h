#pragma once

// The server's state as the listener and the HTTP/1.1 and HTTP/2 sessions see it: what
// stands behind the public Server. Internal to the engine, and it brings in Asio: only
// the listener, the sessions and their tests include it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "serverkit/http/engine/session_clock.h"
#include "serverkit/http/engine/work_queue.h"
#include "serverkit/http/server.h"

namespace serverkit::http::engine {

using SslStream = boost::beast::ssl_stream<boost::asio::ip::tcp::socket>;

struct ServerState {
  // What Server::Start does: binds, then starts the I/O threads and the worker pool.
  [[nodiscard]] static Result<std::unique_ptr<ServerState>> Open(
      std::shared_ptr<const Engine> engine, const ServerOptions& options);
  // What Server::Wait and Server::Stop do.
  void Wait();
  void Stop();

  std::shared_ptr<const Engine> engine;
  ServerOptions options;
  // What the sessions measure their time limits by.
  SessionClock clock;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;
  // Paces accepting after an error (out of descriptors, say): the pause grows while
  // errors go on and starts afresh after an accepted connection.
  std::optional<boost::asio::steady_timer> accept_timer;
  std::chrono::milliseconds accept_backoff{0};
  std::optional<boost::asio::ssl::context> tls;
  // Blocking handlers go through `work` to `pool`; the queue outlives the pool, whose
  // threads use it until they are joined.
  std::optional<WorkQueue> work;
  std::optional<boost::asio::thread_pool> pool;
  std::vector<std::thread> threads;
  std::atomic<size_t> connections{0};
  size_t next_context = 0;
  uint16_t port = 0;
  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stopping = false;  // Stop() has begun
  bool stopped = false;   // and is done

  ~ServerState() { release(); }

  void accept();
  void retryAccept();
  // Once no thread runs the contexts: destroys the handlers they still hold, and with
  // them the sessions and their connections. Sessions refer back to this object, and
  // their sockets, timers and TLS streams to the contexts and to `tls`, so this runs
  // before any of those go; the worker pool must be joined first, as its tasks hold
  // sessions too and post to the contexts.
  void release() {
    guards.clear();
    accept_timer.reset();
    acceptor.reset();
    contexts.clear();
  }
};

// Counts a connection for ServerOptions::max_connections for as long as it lives,
// whichever session holds it.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(ServerState& server) : server_(&server) {
    server_->connections.fetch_add(1, std::memory_order_relaxed);
  }
  ~ConnectionSlot() { server_->connections.fetch_sub(1, std::memory_order_relaxed); }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  ServerState* server_;
};

// Ends a TCP connection at once: both directions shut and the descriptor closed.
// Pending operations on it finish with an error. Failures are ignored: there is
// nothing left to do about them.
inline void CloseSocket(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace serverkit::http::engine
