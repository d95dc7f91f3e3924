/*
 * Turns requests away with one fixed 403 envelope, and its admission check says no without looking
 * at the request.
 */
#include "controller/read_only.h"

#include <string>

#include "controller/answer.h"
#include "model/base/codes.h"
#include "serverkit/base_response/response.h"

namespace marrow::controller {

namespace {

const std::string& refusalBody() {
  // Built on the first refusal and shared by later ones; initialization of a function's static is
  // thread-safe.
  static const std::string body = [] {
    const serverkit::Error why("this instance serves reads only; send changes to the primary");
    return serverkit::base_response::NewErrorResponse(why, &model::base::ReadOnlyInstance).ToJson();
  }();
  return body;
}

}  // namespace

void RefuseOnReadOnly(serverkit::http::Context& c) {
  AnswerMade(c, refusalBody(), 403);
  c.Abort();
}

bool ReadOnlyAdmits(const serverkit::http::Request& /*req*/) { return false; }

}  // namespace marrow::controller
