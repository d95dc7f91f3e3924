/*
 * Takes an archive in from a multipart form and sends the library out as one. Import answers with
 * the service's plan as JSON, while Export hands the response a stream to send.
 */
#include "controller/transfer.h"

#include <array>
#include <string>

#include "controller/answer.h"
#include "model/base/codes.h"
#include "serverkit/http/binding.h"
#include "serverkit/http/protocol/multipart_form.h"
#include "service/transfer/export.h"
#include "service/transfer/import.h"

namespace marrow::controller {

namespace {

namespace codes = model::base;
using serverkit::http::Context;

// Only the exact texts "1" and "true" count: "TRUE", "yes" or a missing field is false, so replace
// has to be asked for plainly.
bool formBool(const serverkit::http::MultipartForm& form, std::string_view key) {
  const std::string* v = form.Value(key);
  return v != nullptr && (*v == "1" || *v == "true");
}

}  // namespace

void Import(Context& c) {
  const auto& req = c.Req();
  const serverkit::http::FormFile* file = req.form ? req.form->File("file") : nullptr;
  // Covers both a form that failed to parse, which reports its own error, and a good form without
  // the part. Past this check the form is known to exist.
  if (file == nullptr) {
    const serverkit::Error err(req.form ? std::string("http: no such file") : req.form_error);
    return AnswerError(c, err, &codes::BindDataFailed);
  }
  service::ImportRequest r;
  if (const std::string* target = req.form->Value("full_path")) r.target = *target;
  r.dry_run = formBool(*req.form, "dry_run");
  r.replace = formBool(*req.form, "replace");
  // An empty temp_path means the upload is held in memory. Just one of data and path is set for
  // the service.
  if (file->temp_path.empty()) {
    r.data = file->data;
  } else {
    r.path = file->temp_path;
  }
  auto plan = service::Import(r);
  if (!plan) return AnswerError(c, plan.error(), plan.error().Code());
  AnswerData(c, service::ImportPlanJson(*plan));
}

void Export(Context& c) {
  std::string format;
  bool html = false;
  const std::array<serverkit::http::BindField, 2> fields = {{
      {"format", "format", &format},
      {"html", "html", &html},
  }};
  if (auto st = serverkit::http::Bind(c.Req(), fields); !st) {
    return AnswerError(c, st.error(), &codes::BindDataFailed);
  }
  // A request without a format gets tar.gz, and html stays false unless given.
  auto started = service::StartExport(format.empty() ? "tar.gz" : format, html);
  if (!started) return AnswerError(c, started.error(), started.error().Code());
  // Headers are set only once the export has started, so a failure before that is still an
  // ordinary error answer.
  auto& res = c.Res();
  res.headers.Set("Content-Type", started->content_type);
  res.headers.Set("Content-Disposition", "attachment; filename=\"" + started->file_name + "\"");
  res.headers.Set("Cache-Control", "no-store");
  res.stream = std::move(started->body);
}

}  // namespace marrow::controller
