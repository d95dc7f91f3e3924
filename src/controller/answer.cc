#include "controller/answer.h"

#include <utility>

namespace marrow::controller {

namespace br = serverkit::base_response;

void AnswerError(serverkit::http::Context& c, const serverkit::Error& err,
                 const br::RetCode* code) {
  c.JSON(200, br::NewErrorResponse(err, code).ToJson());
}

void AnswerData(serverkit::http::Context& c, std::string data_json) {
  c.JSON(200, br::NewDataResponse(br::SUCCESS, std::move(data_json)).ToJson());
}

}  // namespace marrow::controller
