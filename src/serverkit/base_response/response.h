#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "serverkit/base_response/ret_code.h"
#include "serverkit/error/error.h"

namespace serverkit::base_response {

// The JSON envelope every API endpoint answers with.
struct Response {
  int64_t Code = 0;
  std::string Message;
  std::string Error;
  // The payload as encoded JSON; nullopt is written as null.
  std::optional<std::string> Data;

  // {"code":..,"message":..,"error":..,"data":..}, compact, all four keys always.
  std::string ToJson() const;
};

Response NewResponse(const RetCode& code);
Response NewDataResponse(const RetCode& code, std::string data_json);
// The error's text (empty for none) under the given code; no code means UnknownError.
Response NewErrorResponse(const serverkit::Error* err, const RetCode* code);
inline Response NewErrorResponse(const serverkit::Error& err, const RetCode* code) {
  return NewErrorResponse(&err, code);
}

}  // namespace serverkit::base_response
