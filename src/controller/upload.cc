/*
 * Takes one uploaded file from a multipart form and hands it to the document service with its
 * target directory. Success carries no data.
 */
#include "controller/upload.h"

#include "controller/answer.h"
#include "model/base/codes.h"
#include "serverkit/base_response/response.h"
#include "serverkit/http/protocol/multipart_form.h"
#include "serverkit/log/log.h"
#include "service/documents/upload.h"

namespace marrow::controller {

namespace br = serverkit::base_response;

void Upload(serverkit::http::Context& c) {
  const auto& req = c.Req();
  const serverkit::http::FormFile* file = req.form ? req.form->File("file") : nullptr;
  // A null file means either no usable form, reported with its parse error, or a form lacking the
  // part. Later lines use the form unchecked because of this return.
  if (file == nullptr) {
    const serverkit::Error err(req.form ? std::string("http: no such file") : req.form_error);
    return AnswerError(c, err, &model::base::BindDataFailed);
  }
  const std::string* full_path = req.form->Value("full_path");
  const service::UploadedFile uploaded{.filename = file->filename,
                                       .size = file->size,
                                       .data = file->data,
                                       .temp_path = file->temp_path};
  // A missing full_path is passed as an empty string, the same as one sent empty.
  auto st = service::Upload(uploaded, full_path != nullptr ? *full_path : std::string());
  if (!st) {
    MKB_LOG_ERROR("{}", st.error().Text());
    return AnswerError(c, st.error(), st.error().Code());
  }
  AnswerSuccess(c);
}

}  // namespace marrow::controller
