/*
 * Answers the editor's preview, save and move requests by binding the input, calling the document
 * service of the same name and writing its result out. A failure at either step answers at once
 * and returns, so nothing is written to the response twice. Preview answers bare HTML, while Save
 * and Move answer JSON in the usual envelope.
 */
#include "controller/editor.h"

#include <array>
#include <string>
#include <utility>

#include "controller/answer.h"
#include "model/base/codes.h"
#include "serverkit/base_response/response.h"
#include "serverkit/http/binding.h"
#include "serverkit/json/writer.h"
#include "serverkit/log/log.h"
#include "service/documents/editor.h"
#include "service/documents/move.h"

namespace marrow::controller {

namespace {

namespace br = serverkit::base_response;
namespace codes = model::base;
using serverkit::http::Context;

}  // namespace

void Preview(Context& c) {
  std::string text;
  // Any other media type goes through Bind, which looks for a field named text. The raw branch
  // moves the body out of the request, so nothing after it may read the body again.
  if (c.Req().MediaType() == "text/markdown") {
    // The text as it is, as the editor sends it, with nothing to decode.
    text = std::move(c.Req().body);
  } else {
    const std::array<serverkit::http::BindField, 1> fields = {{{"text", "text", &text}}};
    if (auto st = serverkit::http::Bind(c.Req(), fields); !st) {
      return AnswerError(c, st.error(), &codes::BindDataFailed);
    }
  }
  auto html = service::Preview(text);
  if (!html) return AnswerError(c, html.error(), html.error().Code());
  // A preview is of the moment: nothing between may keep it.
  c.Res().headers.Set("Cache-Control", "no-store");
  c.Data(200, "text/html; charset=utf-8", std::move(*html));
}

void Save(Context& c) {
  service::SaveRequest r;
  // Each entry points into r, so r has to be declared first and outlive the Bind call that fills
  // it.
  const std::array<serverkit::http::BindField, 4> fields = {{
      {"full_path", "full_path", &r.full_path},
      {"file_name", "file_name", &r.file_name},
      {"text", "text", &r.text},
      {"version", "version", &r.version},
  }};
  if (auto st = serverkit::http::Bind(c.Req(), fields); !st) {
    return AnswerError(c, st.error(), &codes::BindDataFailed);
  }
  auto saved = service::Save(r);
  // A version conflict does not come this way: it is a successful result with its conflict flag
  // set, so the client still learns the stored version.
  if (!saved) return AnswerFailure(c, saved.error());
  std::string data;
  serverkit::json::Writer w(data);
  w.BeginObject().Key("version").String(saved->version).Key("exists").Bool(saved->exists);
  // A conflict answers only version and exists, so a reader must not count on created or history
  // being there.
  if (!saved->conflict) w.Key("created").Bool(saved->created).Key("history").String(saved->history);
  w.EndObject();
  br::Response answer =
      br::NewDataResponse(saved->conflict ? codes::VersionConflict : br::SUCCESS, std::move(data));
  // The reason is put beside the data after the envelope is built, so a conflict carries both.
  if (saved->conflict) answer.Error = saved->why;
  Answer(c, answer);
}

void Move(Context& c) {
  service::MoveRequest r;
  const std::array<serverkit::http::BindField, 4> fields = {{
      {"full_path", "full_path", &r.full_path},
      {"file_name", "file_name", &r.file_name},
      {"to_path", "to_path", &r.to_path},
      {"to_name", "to_name", &r.to_name},
  }};
  if (auto st = serverkit::http::Bind(c.Req(), fields); !st) {
    return AnswerError(c, st.error(), &codes::BindDataFailed);
  }
  auto moved = service::Move(r);
  if (!moved) return AnswerFailure(c, moved.error());
  // The writer appends to data, so the object has to be ended before data is moved into the
  // answer.
  std::string data;
  serverkit::json::Writer(data)
      .BeginObject()
      .Key("folder")
      .Bool(moved->folder)
      .Key("rank")
      .Int(moved->rank)
      .Key("history")
      .String(moved->history)
      .EndObject();
  AnswerData(c, std::move(data));
}

}  // namespace marrow::controller
