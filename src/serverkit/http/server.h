#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "serverkit/error/error.h"
#include "serverkit/http/router.h"

namespace serverkit::http {

namespace engine {
struct ServerState;
}

// Connection limits. None of them cuts off a request body that keeps arriving: only
// a connection that goes quiet for longer than a timeout is closed.
struct ServerOptions {
  std::string host;  // empty: every interface, IPv6 and IPv4
  std::string port = "1423";
  std::string cert_path;  // TLS when both paths are given
  std::string key_path;
  unsigned io_threads = 0;      // 0: one per core it may run on
  unsigned worker_threads = 0;  // 0: four per core, at least 8
  std::chrono::seconds handshake_timeout{30};
  std::chrono::seconds header_timeout{30};      // from the first byte to the end of the header
  std::chrono::seconds idle_timeout{120};       // a kept-alive connection waiting for a request
  std::chrono::seconds body_idle_timeout{120};  // silence while a body is arriving
  std::chrono::seconds write_timeout{120};      // silence while a response goes out
  size_t header_limit = size_t{64} * 1024;      // request line and header fields; 431 beyond
  size_t max_connections = 10000;               // further connections are closed at once
};

// The listener with its I/O threads and worker pool: what the program starts and
// stops. Connections are handed out round-robin to one io_context per I/O thread and
// stay there for their whole life. Everything behind it is the engine's
// (serverkit::http::engine), which implements it in engine/server.cc.
class Server {
 public:
  // Binds and starts serving; errors read like "listen tcp :1423: bind: address
  // already in use" or name the certificate or key that could not be loaded.
  [[nodiscard]] static Result<std::unique_ptr<Server>> Start(std::shared_ptr<const Engine> engine,
                                                             const ServerOptions& options);
  ~Server();  // NOLINT(bugprone-exception-escape): see engine/server.cc
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t Port() const;
  // Blocks until Stop() (from another thread) or forever.
  void Wait();
  void Stop();

 private:
  explicit Server(std::unique_ptr<engine::ServerState> state);
  std::unique_ptr<engine::ServerState> state_;
};

}  // namespace serverkit::http
