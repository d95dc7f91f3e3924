#include "controller/search.h"

#include <charconv>
#include <optional>
#include <string>

#include "controller/answer.h"
#include "model/base/codes.h"
#include "serverkit/base_response/response.h"
#include "serverkit/http/protocol/urlencoded.h"
#include "serverkit/json/writer.h"
#include "service/search/search.h"

namespace marrow::controller {

namespace {

namespace br = serverkit::base_response;
using serverkit::http::Context;

// A count from the query string: absent is fallback, anything but decimal digits
// that fit is refused.
std::optional<size_t> count(const serverkit::http::FormValues& values, std::string_view key,
                            size_t fallback) {
  const std::string* text = serverkit::http::FirstValue(values, key);
  if (text == nullptr || text->empty()) return fallback;
  size_t n = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return n;
}

}  // namespace

void Search(Context& c) {
  std::string bad;
  const auto values = serverkit::http::ParseQuery(c.Req().raw_query, &bad);
  const std::string* q = serverkit::http::FirstValue(values, "q");
  const auto limit = count(values, "limit", 0);
  const auto offset = count(values, "offset", 0);
  if (!limit || !offset) {
    return AnswerError(c, serverkit::Error("limit and offset must be whole numbers"),
                       &model::base::BindDataFailed);
  }
  auto result = service::Search(q != nullptr ? std::string_view(*q) : "", *limit, *offset);
  if (!result) {
    const br::RetCode* code = result.error().Code();
    return AnswerError(c, result.error(), code != nullptr ? code : &model::base::UnknownError);
  }
  std::string data;
  serverkit::json::Writer w(data);
  const auto& progress = result->progress;
  w.BeginObject().Key("estimate").Uint(result->estimate).Key("indexing").Bool(progress.indexing);
  w.Key("progress").BeginObject().Key("done").Uint(progress.done).Key("total").Uint(progress.total);
  w.EndObject();
  w.Key("hits").BeginArray();
  for (const auto& h : result->hits) {
    w.BeginObject()
        .Key("full_path")
        .String(h.full_path)
        .Key("file_name")
        .String(h.file_name)
        .Key("heading")
        .String(h.heading)
        .Key("anchor")
        .String(h.anchor)
        .Key("snippet")
        .String(h.snippet)
        .EndObject();
  }
  w.EndArray().Key("suggestion").String(result->suggestion).EndObject();
  AnswerData(c, std::move(data));
}

}  // namespace marrow::controller
