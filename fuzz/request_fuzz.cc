// Raw bytes through the request path short of the socket: the HTTP/1.1 parser, the
// head checks (framing, Host, target splitting and decoding), route lookup and
// binding. A head the checks accept must be framed the same way by the parser, or
// the end of its body, and so the next request, would be in doubt: that traps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "serverkit/http/binding.h"
#include "serverkit/http/engine/request_head.h"
#include "serverkit/http/router.h"

namespace bhttp = boost::beast::http;
using serverkit::http::Engine;
using serverkit::http::Request;

namespace {

const Engine& engine() {
  static Engine* e = [] {
    auto* made = new Engine();
    auto v1 = made->Group("/v1");
    v1.GET("/info", [](serverkit::http::Context&) {});
    v1.POST("/admin/upload", [](serverkit::http::Context&) {});
    v1.GET("/web/*filepath", [](serverkit::http::Context&) {});
    return made;
  }();
  return *e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(1 << 20);
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (ec || !parser.is_header_done()) return 0;
  const auto& msg = parser.get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.version = msg.version() == 10 ? 10 : 11;
  for (const auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
  const auto framing = serverkit::http::engine::CheckRequestHead(req);
  if (!framing) {
    const int status = framing.error().status;
    if ((status != 400 && status != 501) || framing.error().reason.empty()) std::abort();
    return 0;
  }
  using serverkit::http::engine::BodyFraming;
  if ((*framing == BodyFraming::kChunked) != parser.chunked() ||
      (*framing == BodyFraming::kLength) != parser.content_length().has_value()) {
    std::abort();
  }
  auto match = engine().Lookup(req.method, req.path);
  if (match.kind == serverkit::http::Match::kRedirect) (void)engine().RedirectTarget(req);
  if (parser.is_done()) req.body = msg.body();
  std::string name;
  bool flag = false;
  const serverkit::http::BindField fields[] = {{"file_name", "FileName", &name},
                                               {"autoLogin", "autoLogin", &flag}};
  (void)serverkit::http::Bind(req, fields);
  return 0;
}
