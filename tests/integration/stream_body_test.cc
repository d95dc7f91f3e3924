// Bodies made while they are sent (BodyStream), over every transport: the pieces come
// out whole and in order whatever their sizes, the producer waits while the client
// has not taken what is queued, a producer that gives up cuts the answer short, and a
// client that goes away (or a HEAD request) stops the producer.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "h2_client.h"
#include "harness.h"
#include "serverkit/http/body_stream.h"
#include "serverkit/http/protocol/urlencoded.h"
#include "serverkit/testing/temp_work_dir.h"

namespace {

using mkbtest::Transport;
using serverkit::http::BodyStream;
using serverkit::http::Context;

// Piece i: its number, then letters up to `size` bytes, so a piece lost, doubled or
// moved shows.
std::string piece(size_t i, size_t size) {
  std::string s = std::to_string(i) + ":";
  while (s.size() < size) s.push_back(static_cast<char>('a' + (s.size() + i) % 26));
  s.resize(size);
  return s;
}

std::string expected(size_t pieces, size_t size) {
  std::string all;
  for (size_t i = 0; i < pieces; ++i) all += piece(i, size);
  return all;
}

// The producers the routes start, joined at the end; each says how it ended.
struct Producers {
  std::mutex mu;
  std::vector<std::thread> threads;
  std::atomic<int> stopped_early{0};  // a Write was refused
  std::atomic<int> finished{0};

  void Start(const std::shared_ptr<BodyStream>& stream, size_t pieces, size_t size, bool abort) {
    const std::lock_guard lock(mu);
    threads.emplace_back([this, stream, pieces, size, abort] {
      for (size_t i = 0; i < pieces; ++i) {
        if (!stream->Write(piece(i, size))) {
          ++stopped_early;
          return;
        }
        if (i % 7 == 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (abort) {
        stream->Abort();
      } else {
        stream->Finish();
      }
      ++finished;
    });
  }
  void Join() {
    const std::lock_guard lock(mu);
    for (auto& t : threads) t.join();
    threads.clear();
  }
};

Producers* producers = nullptr;

std::string query(Context& c, std::string_view key) {
  const auto values = serverkit::http::ParseQuery(c.Req().raw_query);
  const std::string* v = serverkit::http::FirstValue(values, key);
  return v == nullptr ? std::string() : *v;
}

size_t number(Context& c, std::string_view key, size_t fallback) {
  const std::string v = query(c, key);
  return v.empty() ? fallback : std::stoul(v);
}

void installRoutes(serverkit::http::Engine& e) {
  auto v1 = e.Group("/v1");
  auto stream = [](Context& c) {
    // A small queue, so a fast producer waits for the client.
    auto body = std::make_shared<BodyStream>(number(c, "capacity", 8192));
    producers->Start(body, number(c, "pieces", 100), number(c, "size", 1000),
                     query(c, "abort") == "1");
    c.Res().headers.Set("Content-Type", "application/octet-stream");
    c.Res().stream = std::move(body);
  };
  v1.GET("/stream", stream);
  v1.HEAD("/stream", stream);
  v1.GET("/ok", [](Context& c) { c.Data(200, "text/plain", "ok"); });
}

class StreamBodyHttp1Test : public ::testing::Test {
 protected:
  void SetUp() override {
    producers = &producers_;
    server_ = std::make_unique<mkbtest::TestServer>(installRoutes, transport());
  }
  void TearDown() override {
    server_.reset();
    producers_.Join();
    producers = nullptr;
  }
  // Waits (bounded) until the producers have ended as counted.
  bool awaitProducers(int finished, int stopped) {
    for (int i = 0; i < 500; ++i) {
      if (producers_.finished == finished && producers_.stopped_early == stopped) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  virtual Transport transport() const { return Transport::kHttp1; }

  serverkit::testing::TempWorkDir dir_;
  Producers producers_;
  std::unique_ptr<mkbtest::TestServer> server_;
};

class StreamBodyTest : public StreamBodyHttp1Test, public ::testing::WithParamInterface<Transport> {
 protected:
  Transport transport() const override { return GetParam(); }
};

TEST_P(StreamBodyTest, PiecesArriveWholeAndInOrder) {
  struct Case {
    size_t pieces, size, capacity;
  };
  // Pieces smaller and larger than the queue, one empty body, and a body of some MB.
  for (const Case& k : {Case{1, 10, 8192}, Case{100, 1000, 8192}, Case{5, 100000, 8192},
                        Case{0, 1, 8192}, Case{300, 16384, 1 << 20}}) {
    const std::string path = "/v1/stream?pieces=" + std::to_string(k.pieces) +
                             "&size=" + std::to_string(k.size) +
                             "&capacity=" + std::to_string(k.capacity);
    auto r = server_->Fetch(path);
    EXPECT_EQ(r.status, 200) << path << " " << r.error;
    EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
    EXPECT_FALSE(r.HasHeader("Content-Length"));
    EXPECT_TRUE(r.body == expected(k.pieces, k.size)) << path << ": " << r.body.size();
  }
  EXPECT_TRUE(awaitProducers(5, 0));
  // The connection goes on to the next request.
  EXPECT_EQ(server_->Fetch("/v1/ok").body, "ok");
}

TEST_P(StreamBodyTest, AProducerThatGivesUpCutsTheAnswerShort) {
  auto r = server_->Fetch("/v1/stream?pieces=20&size=1000&abort=1");
  EXPECT_FALSE(r.error.empty()) << "the client took a cut body for complete";
  EXPECT_TRUE(awaitProducers(1, 0));
  EXPECT_EQ(server_->Fetch("/v1/ok").body, "ok");
}

TEST_P(StreamBodyTest, HeadAnswersWithoutRunningTheBody) {
  auto r = server_->Fetch("/v1/stream?pieces=1000&size=1000", {.method = "HEAD"});
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_TRUE(r.body.empty());
  EXPECT_TRUE(awaitProducers(0, 1));
}

INSTANTIATE_TEST_SUITE_P(Protocols, StreamBodyTest,
                         ::testing::Values(Transport::kHttp1, Transport::kHttps1,
                                           Transport::kHttp2),
                         [](const auto& info) { return mkbtest::TransportName(info.param); });

// The bytes of HTTP/1.1: chunks, the last chunk, and HTTP/1.0's read to the close.
TEST_F(StreamBodyHttp1Test, ChunkedForHttp11AndToTheCloseForHttp10) {
  const std::string got =
      mkbtest::RawExchange(server_->Port(),
                           "GET /v1/stream?pieces=2&size=5 HTTP/1.1\r\nHost: x\r\n\r\n"
                           "GET /v1/ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << got;
  // The chunks (the producer's pieces, as many as were waiting at each take), the last
  // chunk, and the next answer right after.
  std::string body;
  size_t at = got.find("\r\n\r\n");
  ASSERT_NE(at, std::string::npos) << got;
  at += 4;
  for (int chunks = 0; chunks < 10; ++chunks) {
    const size_t line_end = got.find("\r\n", at);
    ASSERT_NE(line_end, std::string::npos) << got;
    const size_t size = std::stoul(got.substr(at, line_end - at), nullptr, 16);
    at = line_end + 2;
    if (size == 0) break;
    body += got.substr(at, size);
    ASSERT_EQ(got.substr(at + size, 2), "\r\n") << got;
    at += size + 2;
  }
  EXPECT_EQ(body, expected(2, 5));
  EXPECT_EQ(got.substr(at, 19), "\r\nHTTP/1.1 200 OK\r\n") << got;
  const std::string old = mkbtest::RawExchange(
      server_->Port(), "GET /v1/stream?pieces=2&size=5 HTTP/1.0\r\nHost: x\r\n\r\n");
  EXPECT_EQ(old.find("Transfer-Encoding"), std::string::npos) << old;
  EXPECT_NE(old.find("Connection: close\r\n"), std::string::npos) << old;
  EXPECT_TRUE(old.ends_with("\r\n\r\n" + expected(2, 5))) << old;
}

// A client that reads a little and goes away: the producer, waiting for room, is
// told to stop, and the server lets go of the connection.
TEST_F(StreamBodyHttp1Test, AClientThatGoesAwayStopsTheProducer) {
  const int fd = mkbtest::ConnectLoopback(server_->Port());
  ASSERT_GE(fd, 0);
  const std::string request = "GET /v1/stream?pieces=100000&size=1000 HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  char buf[4096];
  ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  ::close(fd);
  EXPECT_TRUE(awaitProducers(0, 1));
}

class StreamBodyHttp2Test : public StreamBodyHttp1Test {
 protected:
  Transport transport() const override { return Transport::kHttp2; }
};

// Over HTTP/2 a client leaves a body in two ways: it resets the stream, and the
// connection goes on; or the whole connection goes. Either stops a producer that is
// waiting for room.
TEST_F(StreamBodyHttp2Test, AResetStreamOrAConnectionGoneStopsTheProducer) {
  const std::string path = "/v1/stream?pieces=100000&size=1000";
  {
    mkbtest::H2RawClient client(server_->Port());
    ASSERT_TRUE(client.Connected());
    const int32_t first = client.Request("GET", path);
    ASSERT_GE(client.Await(first, 10000).body.size(), 10000u);
    client.Reset(first);
    client.Flush();
    EXPECT_TRUE(awaitProducers(0, 1));
    EXPECT_EQ(client.Await(client.Request("GET", "/v1/ok")).body, "ok");
    const int32_t second = client.Request("GET", path);
    ASSERT_GE(client.Await(second, 10000).body.size(), 10000u);
  }
  EXPECT_TRUE(awaitProducers(0, 2));
}

}  // namespace
