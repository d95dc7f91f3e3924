/*
 * Serves the read side of document history: the versions of one document, the text of one version,
 * the deleted documents and the state of the history itself. Requests that name a document pass
 * through bindNamed, which binds and confines the names before any service sees them. Lists and
 * status go out as enveloped JSON, a version's text as plain Markdown.
 */
#include "controller/history.h"

#include <array>
#include <string>

#include "controller/answer.h"
#include "model/base/codes.h"
#include "serverkit/http/binding.h"
#include "serverkit/json/writer.h"
#include "service/history/history.h"
#include "service/history/history_record.h"
#include "service/library/paths.h"

namespace marrow::controller {

namespace {

namespace codes = model::base;
using serverkit::http::Context;

// What a request may name. The version list binds id as well but does not use it.
struct Named {
  std::string full_path, file_name, id;
};

// Binds the document (and version id) a request names; false when it answered.
bool bindNamed(Context& c, Named& n) {
  const std::array<serverkit::http::BindField, 3> fields = {{
      {"full_path", "full_path", &n.full_path},
      {"file_name", "file_name", &n.file_name},
      {"id", "id", &n.id},
  }};
  if (auto st = serverkit::http::Bind(c.Req(), fields); !st) {
    AnswerError(c, st.error(), &codes::BindDataFailed);
    return false;
  }
  // Runs after binding, since it checks the bound names. Both failures give the same code, and
  // false tells the caller to return without answering again.
  if (auto confined = service::ConfineEntry(n.full_path, n.file_name); !confined) {
    AnswerError(c, confined.error(), &codes::BindDataFailed);
    return false;
  }
  return true;
}

}  // namespace

void History(Context& c) {
  Named n;
  if (!bindNamed(c, n)) return;
  auto versions = service::DocumentVersions(n.full_path, n.file_name);
  if (!versions) return AnswerError(c, versions.error(), versions.error().Code());
  std::string data;
  serverkit::json::Writer w(data);
  w.BeginObject().Key("versions").BeginArray();
  // A document with no versions leaves the array empty, which is still a success. The order is the
  // one the service gave.
  for (const auto& v : *versions) {
    w.BeginObject()
        .Key("id")
        .String(v.id)
        .Key("time")
        .Int(v.time)
        .Key("action")
        .String(v.action)
        .Key("size")
        .Uint(v.size)
        .Key("deleted")
        .Bool(v.deleted)
        .EndObject();
  }
  w.EndArray().EndObject();
  AnswerData(c, std::move(data));
}

void HistoryVersion(Context& c) {
  Named n;
  if (!bindNamed(c, n)) return;
  // The text is asked for by id together with the document's path and name, not by id alone.
  auto text = service::DocumentAt(n.id, n.full_path, n.file_name);
  // Failures must return before the cache header below is set, or a browser could keep an error
  // for its max-age of 31536000 seconds, which is 365 days.
  if (!text) return AnswerError(c, text.error(), text.error().Code());
  // A version never changes: its address may be kept, by the administrator's browser.
  c.Res().headers.Set("Cache-Control", "private, max-age=31536000, immutable");
  c.Data(200, "text/markdown; charset=utf-8", std::move(*text));
}

void HistoryDeleted(Context& c) {
  // Takes no input, so there is nothing to bind or confine.
  auto deleted = service::DeletedDocuments();
  if (!deleted) return AnswerError(c, deleted.error(), deleted.error().Code());
  std::string data;
  serverkit::json::Writer w(data);
  w.BeginObject().Key("documents").BeginArray();
  for (const auto& d : *deleted) {
    // The id is given with the path and name, the three values a request for one version's text
    // takes.
    w.BeginObject()
        .Key("full_path")
        .String(d.full_path)
        .Key("file_name")
        .String(d.file_name)
        .Key("id")
        .String(d.id)
        .Key("time")
        .Int(d.time)
        .Key("size")
        .Uint(d.size)
        .EndObject();
  }
  w.EndArray().EndObject();
  AnswerData(c, std::move(data));
}

void HistoryStatus(Context& c) {
  // This has no failure path: a history that is not ready is still a successful answer, with ready
  // false and the reason in error.
  const service::HistoryReadiness r = service::Readiness();
  std::string data;
  serverkit::json::Writer w(data);
  w.BeginObject()
      .Key("ready")
      .Bool(r.ready)
      .Key("error")
      .String(r.error)
      .Key("set_aside")
      .String(r.set_aside)
      .Key("set_aside_error")
      .String(r.set_aside_error)
      .EndObject();
  AnswerData(c, std::move(data));
}

}  // namespace marrow::controller
