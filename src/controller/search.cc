/*
 * Answers a search by passing the query string's values to the search service as text and writing
 * the hits out as enveloped JSON. Index progress goes with every successful answer, so a client
 * can tell that results may still be incomplete.
 */
#include "controller/search.h"

#include <string>
#include <string_view>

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

// Returns a view into values, which must outlive it. A missing key and an empty one look the same
// to the caller.
std::string_view valueOf(const serverkit::http::FormValues& values, std::string_view key) {
  const std::string* text = serverkit::http::FirstValue(values, key);
  return text != nullptr ? std::string_view(*text) : std::string_view();
}

}  // namespace

void Search(Context& c) {
  std::string bad;
  const auto values = serverkit::http::ParseQuery(c.Req().raw_query, &bad);
  // The limit and offset go on unparsed, so reading and checking them is left to the service. The
  // views stay valid because values lives until the handler returns.
  auto result = service::Search(service::SearchRequest{.query = valueOf(values, "q"),
                                                       .limit = valueOf(values, "limit"),
                                                       .offset = valueOf(values, "offset")});
  if (!result) {
    // An error may come without a code of its own, and the answer needs one.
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
  // With no hits the array is empty, and estimate, progress and suggestion are still written.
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
