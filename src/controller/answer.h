#pragma once

#include <string>

#include "serverkit/base_response/response.h"
#include "serverkit/error/error.h"
#include "serverkit/http/context.h"

// How handlers answer in the envelope, always with status 200.
namespace marrow::controller {

// Any envelope, with status 200 (a guard's refusal with its own status).
void Answer(serverkit::http::Context& c, const serverkit::base_response::Response& r,
            int status = 200);
// An envelope written ahead, as its JSON text (an overview kept in memory).
void AnswerMade(serverkit::http::Context& c, std::string envelope_json, int status = 200);
// Success with no data.
void AnswerSuccess(serverkit::http::Context& c);
// The error's text under the code's number and message (no code: "Unknown error").
void AnswerError(serverkit::http::Context& c, const serverkit::Error& err,
                 const serverkit::base_response::RetCode* code);
// A failure of the service under its own code; logged unless it is a refusal of the
// request (BindDataFailed).
void AnswerFailure(serverkit::http::Context& c, const serverkit::Error& err);
// Success, with data_json (JSON text) as the data.
void AnswerData(serverkit::http::Context& c, std::string data_json);

}  // namespace marrow::controller
