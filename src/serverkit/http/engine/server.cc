#include "serverkit/http/server.h"

#include <csignal>

#include <algorithm>
#include <future>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include "serverkit/http/engine/http1_session.h"
#include "serverkit/http/engine/server_state.h"
#include "serverkit/http/engine/tls.h"
#include "serverkit/http/port.h"
#include "serverkit/utils/cores.h"

namespace serverkit::http::engine {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The pause before accepting again after an accept error: doubled while the errors
// go on, within these bounds.
constexpr std::chrono::milliseconds kAcceptBackoffMin{5};
constexpr std::chrono::milliseconds kAcceptBackoffMax{500};

// The client's address as requests report it: an IPv4 client of the dual-stack
// listener in its IPv4 form.
Peer peerOf(const tcp::socket& socket) {
  error_code ec;
  const auto ep = socket.remote_endpoint(ec);
  if (ec) return {};
  const auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string(), ep.port()};
  }
  return {addr.to_string(), ep.port()};
}

// System errors in the conventional lower-case form: "address already in use".
std::string errText(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return ErrnoText(ec.value());
  return ec.message();
}

}  // namespace

void ServerState::accept() {
  auto& ctx = *contexts[next_context];
  next_context = (next_context + 1) % contexts.size();
  acceptor->async_accept(ctx, [this](error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) return retryAccept();
    accept_backoff = std::chrono::milliseconds(0);
    if (connections.load(std::memory_order_relaxed) >= options.max_connections) {
      error_code ignored;
      socket.close(ignored);
    } else {
      socket.set_option(tcp::no_delay(true), ec);
      Peer peer = peerOf(socket);
      if (tls) {
        std::make_shared<Http1Session<SslStream>>(*this, SslStream(std::move(socket), *tls),
                                                  std::move(peer))
            ->Start();
      } else {
        std::make_shared<Http1Session<tcp::socket>>(*this, std::move(socket), std::move(peer))
            ->Start();
      }
    }
    accept();
  });
}

// The errors accept reports are the process's, not the peer's (a peer that gave up
// is skipped inside asio): out of descriptors or memory. The connection stays queued,
// so accepting again at once fails again at once and spins a core until something is
// freed. Instead the next attempt waits, longer while the errors go on.
void ServerState::retryAccept() {
  accept_backoff = std::clamp(accept_backoff * 2, kAcceptBackoffMin, kAcceptBackoffMax);
  accept_timer->expires_after(accept_backoff);
  accept_timer->async_wait([this](error_code ec) {
    if (ec || !acceptor->is_open()) return;
    accept();
  });
}

Result<std::unique_ptr<ServerState>> ServerState::Open(std::shared_ptr<const Engine> engine,
                                                       const ServerOptions& options) {
  // sendfile() on a connection the client has closed raises SIGPIPE, which would end
  // the process; the error comes back as EPIPE instead.
  ::signal(SIGPIPE, SIG_IGN);
  auto state = std::make_unique<ServerState>();
  state->engine = std::move(engine);
  state->options = options;
  const unsigned cores = utils::UsableCores();
  const unsigned io_threads = options.io_threads ? options.io_threads : cores;
  const unsigned workers =
      options.worker_threads ? options.worker_threads : std::max(8u, 4 * cores);
  const std::string listen_name = options.host + ":" + options.port;

  if (!options.cert_path.empty() && !options.key_path.empty()) {
    auto tls = MakeTlsContext(options.cert_path, options.key_path);
    if (!tls) return Fail(std::move(tls).error());
    state->tls.emplace(std::move(*tls));
  }

  const auto port = ListenPort(options.port);
  if (!port) {
    return Fail(fmt::format("listen tcp {}: address {}: invalid port", listen_name, options.port));
  }

  for (unsigned i = 0; i < io_threads; ++i) {
    state->contexts.push_back(std::make_unique<asio::io_context>(1));
    state->guards.push_back(asio::make_work_guard(*state->contexts.back()));
  }
  error_code ec;
  tcp::endpoint endpoint;
  if (options.host.empty()) {
    endpoint = tcp::endpoint(asio::ip::address_v6::any(), *port);
  } else {
    auto addr = asio::ip::make_address(options.host, ec);
    if (ec) return Fail(fmt::format("listen tcp {}: {}", listen_name, errText(ec)));
    endpoint = tcp::endpoint(addr, *port);
  }
  auto& acceptor = state->acceptor.emplace(*state->contexts[0]);
  state->accept_timer.emplace(*state->contexts[0]);
  acceptor.open(endpoint.protocol(), ec);
  if (ec && options.host.empty()) {
    // No IPv6 on this machine: every IPv4 interface instead.
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), *port);
    ec.clear();
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return Fail(fmt::format("listen tcp {}: socket: {}", listen_name, errText(ec)));
  if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return Fail(fmt::format("listen tcp {}: bind: {}", listen_name, errText(ec)));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(fmt::format("listen tcp {}: listen: {}", listen_name, errText(ec)));
  state->port = acceptor.local_endpoint(ec).port();

  state->pool.emplace(workers);
  state->work.emplace(*state->pool);
  state->accept();
  for (auto& ctx : state->contexts) {
    state->threads.emplace_back([c = ctx.get()] { c->run(); });
  }
  return state;
}

void ServerState::Wait() {
  std::unique_lock lock(stop_mu);
  stop_cv.wait(lock, [&] { return stopped; });
}

void ServerState::Stop() {
  {
    std::lock_guard lock(stop_mu);
    if (stopping) return;
    stopping = true;
  }
  // The acceptor belongs to the first I/O thread, so it is closed there, and the port
  // refuses connections before anything else stops. Bounded, in case that thread is
  // held up; the acceptor then closes with the rest below.
  auto closed = std::make_shared<std::promise<void>>();
  auto closing = closed->get_future();
  asio::post(*contexts[0], [this, closed] {
    error_code ignored;
    acceptor->close(ignored);
    accept_timer->cancel();
    closed->set_value();
  });
  closing.wait_for(std::chrono::seconds(5));
  for (auto& ctx : contexts) ctx->stop();
  for (auto& t : threads) t.join();
  pool->join();
  // Open connections close now rather than when the server is destroyed.
  release();
  {
    std::lock_guard lock(stop_mu);
    stopped = true;
  }
  stop_cv.notify_all();
}

}  // namespace serverkit::http::engine

namespace serverkit::http {

Server::Server(std::unique_ptr<engine::ServerState> state) : state_(std::move(state)) {}

// Stop throws only when a lock or a thread join fails: the process is broken then, and
// ending it is the right answer.
Server::~Server() { Stop(); }  // NOLINT(bugprone-exception-escape)

Result<std::unique_ptr<Server>> Server::Start(std::shared_ptr<const Engine> engine,
                                              const ServerOptions& options) {
  auto state = engine::ServerState::Open(std::move(engine), options);
  if (!state) return Fail(std::move(state).error());
  return std::unique_ptr<Server>(new Server(std::move(*state)));
}

uint16_t Server::Port() const { return state_->port; }

void Server::Wait() { state_->Wait(); }

void Server::Stop() {
  if (state_) state_->Stop();
}

}  // namespace serverkit::http
