#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "serverkit/error/error.h"
#include "serverkit/http/request.h"

namespace serverkit::http {

// One field of a request record: its key in a JSON body, its key in a form body or
// query string, and where the value goes.
struct BindField {
  std::string_view json_key;
  std::string_view form_key;
  std::variant<std::string*, bool*> target;
};

// Fills the fields from the request, the decoder chosen by the media type:
// "application/json" matches JSON keys (exact first, then without regard to case;
// other keys ignored; only the first JSON value is read; an empty body fails with
// "EOF"); "multipart/form-data" reads the form fields; anything else, or no type,
// reads a URL-encoded body and then the query string, the first value of a key
// counting. Fields not present keep their values. The error text is the decoder's.
[[nodiscard]] Status Bind(const Request& req, std::span<const BindField> fields);

}  // namespace serverkit::http
