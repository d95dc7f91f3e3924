#include "controller/transfer.h"

#include <array>
#include <string>

#include "model/base/codes.h"
#include "serverkit/base_response/response.h"
#include "serverkit/http/binding.h"
#include "service/export.h"

namespace marrow::controller {

namespace {

namespace br = serverkit::base_response;
namespace codes = model::base;
using serverkit::http::Context;

void answerError(Context& c, const serverkit::Error& err, const br::RetCode* code) {
  c.JSON(200, br::NewErrorResponse(err, code).ToJson());
}

}  // namespace

void Export(Context& c) {
  std::string format;
  bool html = false;
  const std::array<serverkit::http::BindField, 2> fields = {{
      {"format", "format", &format},
      {"html", "html", &html},
  }};
  if (auto st = serverkit::http::Bind(c.Req(), fields); !st) {
    return answerError(c, st.error(), &codes::BindDataFailed);
  }
  auto started = service::StartExport(format.empty() ? "tar.gz" : format, html);
  if (!started) {
    const br::RetCode* code = started.error().Code();
    return answerError(c, started.error(), code != nullptr ? code : &codes::UnknownError);
  }
  auto& res = c.Res();
  res.headers.Set("Content-Type", started->content_type);
  res.headers.Set("Content-Disposition", "attachment; filename=\"" + started->file_name + "\"");
  res.headers.Set("Cache-Control", "no-store");
  res.stream = std::move(started->body);
}

}  // namespace marrow::controller
