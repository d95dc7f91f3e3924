#pragma once

#include <string_view>

namespace serverkit::http::engine {

// The reason phrase of an HTTP/1.1 status line: "Not Found" for 404,
// "<unknown-status>" for a code that has none.
std::string_view StatusText(int status);

// The text of the plain-text answer the engine gives itself to a request it cannot
// take, after the status code: "413 Request Entity Too Large". It is the reason
// phrase, except for 413, whose answer keeps the status's older name.
std::string_view FailureText(int status);

}  // namespace serverkit::http::engine
