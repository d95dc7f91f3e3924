// Request binding on arbitrary bodies, queries and media types. The first byte picks
// the media type, so the parsers behind each decoder get inputs of their own shape:
// '0' JSON, '1' multipart with boundary "b", '2' URL-encoded, '3' a media type read
// from the next line. Then comes the query line and, after it, the body.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "serverkit/http/binding.h"
#include "serverkit/json/writer.h"

namespace {

std::string_view takeLine(std::string_view& in) {
  const size_t nl = in.find('\n');
  const std::string_view line = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  return line;
}

bool isValidUtf8(std::string_view s) {
  while (!s.empty()) {
    const size_t n = serverkit::json::ValidUtf8Prefix(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const int mode = static_cast<unsigned char>(in.front()) % 4;
  in.remove_prefix(1);

  serverkit::http::Request req;
  req.method = "POST";
  switch (mode) {
    case 0:
      req.headers.Set("Content-Type", "application/json");
      break;
    case 1:
      req.headers.Set("Content-Type", "multipart/form-data; boundary=b");
      break;
    case 2:
      req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
      break;
    default:
      req.headers.Set("Content-Type", std::string(takeLine(in)));
      break;
  }
  req.raw_query = std::string(takeLine(in));
  req.body = std::string(in);

  std::string text;
  bool flag = false;
  const serverkit::http::BindField fields[] = {
      {"file_name", "FileName", &text},
      {"autoLogin", "AutoLogin", &flag},
  };
  const auto st = serverkit::http::Bind(req, fields);
  // Texts taken from JSON are repaired to valid UTF-8; forms pass bytes through.
  if (st && req.MediaType() == "application/json" && !isValidUtf8(text)) std::abort();
  return 0;
}
