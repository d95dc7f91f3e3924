/*
 * Builds the response envelope from a return code plus either a payload or an error text, and
 * encodes it in a fixed key order.
 */
#include "serverkit/base_response/response.h"

#include "serverkit/json/writer.h"

namespace serverkit::base_response {

std::string Response::ToJson() const {
  std::string out;
  // Keys and punctuation take 41 bytes and an int64 at most 20, so 64 covers both; 4 is the length
  // of null. Escaping may still make the string grow.
  out.reserve(64 + Message.size() + Error.size() + (Data ? Data->size() : 4));
  json::Writer w(out);
  w.BeginObject().Key("code").Int(Code).Key("message").String(Message).Key("error").String(Error);
  w.Key("data");
  if (Data) {
    // Already encoded, so it goes in as is; String would turn it into a quoted string.
    w.Raw(*Data);
  } else {
    w.Null();
  }
  w.EndObject();
  return out;
}

Response NewResponse(const RetCode& code) {
  return Response{code.Code, std::string(code.Message), {}, std::nullopt};
}

Response NewDataResponse(const RetCode& code, std::string data_json) {
  return Response{code.Code, std::string(code.Message), {}, std::move(data_json)};
}

Response NewErrorResponse(const serverkit::Error* err, const RetCode* code) {
  const RetCode& c = code != nullptr ? *code : UnknownError;
  return Response{c.Code, std::string(c.Message), err != nullptr ? err->Text() : std::string(),
                  std::nullopt};
}

}  // namespace serverkit::base_response
