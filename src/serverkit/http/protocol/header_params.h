#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace serverkit::http {

// The name=value parameters of a header value such as Content-Type or
// Content-Disposition, in order; names lower-cased, values unquoted.
using HeaderParams = std::vector<std::pair<std::string, std::string>>;

// The ";"-separated parameters that follow a header's main value (s starts after
// the value, at its first ";" or just past it). Values are tokens or quoted strings;
// inside quotes a backslash escapes only a special character, so Windows paths such
// as "C:\docs\a.md" that browsers send unescaped keep their backslashes. Malformed
// text gives nullopt.
std::optional<HeaderParams> ParseHeaderParams(std::string_view s);

// The value of the first parameter of that (lower-case) name, or nullptr.
const std::string* FindHeaderParam(const HeaderParams& params, std::string_view name);

// Header syntax shared by the parsers of part headers.
bool IsHeaderToken(std::string_view s);

}  // namespace serverkit::http
