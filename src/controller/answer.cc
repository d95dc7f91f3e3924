/*
 * Wraps a handler's outcome in the JSON envelope and sends it. The success, error and data helpers
 * go through Answer, which serializes the response and passes the text to AnswerMade, where it is
 * written to the context.
 */
#include "controller/answer.h"

#include <utility>

#include "model/base/codes.h"
#include "serverkit/log/log.h"

namespace marrow::controller {

namespace br = serverkit::base_response;

void AnswerMade(serverkit::http::Context& c, std::string envelope_json, int status) {
  c.JSON(status, std::move(envelope_json));
}

void Answer(serverkit::http::Context& c, const br::Response& r, int status) {
  AnswerMade(c, r.ToJson(), status);
}

void AnswerSuccess(serverkit::http::Context& c) { Answer(c, br::NewResponse(br::SUCCESS)); }

void AnswerError(serverkit::http::Context& c, const serverkit::Error& err,
                 const br::RetCode* code) {
  Answer(c, br::NewErrorResponse(err, code));
}

void AnswerFailure(serverkit::http::Context& c, const serverkit::Error& err) {
  // Codes are compared by address, so an equal copy of BindDataFailed would still be logged.
  if (err.Code() != &model::base::BindDataFailed) MKB_LOG_ERROR("{}", err.Text());
  AnswerError(c, err, err.Code());
}

void AnswerData(serverkit::http::Context& c, std::string data_json) {
  Answer(c, br::NewDataResponse(br::SUCCESS, std::move(data_json)));
}

}  // namespace marrow::controller
