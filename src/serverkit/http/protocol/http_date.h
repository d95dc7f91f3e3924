#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace serverkit::http {

// The preferred HTTP date form, IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT". The
// names are English whatever the locale.
std::string FormatHttpDate(time_t t);

// FormatHttpDate of the current second, for the Date of every response: made once a
// second per thread. Valid on the calling thread until its next call.
std::string_view HttpDateNow();

// Reads the three forms HTTP recipients accept: IMF-fixdate, the obsolete RFC 850
// form ("Sunday, 06-Nov-94 08:49:37 GMT", two-digit years from 70 in the 1900s) and
// the asctime form ("Sun Nov  6 08:49:37 1994"). Surrounding blanks are allowed;
// anything else, or a date that does not exist, gives nullopt.
std::optional<time_t> ParseHttpDate(std::string_view text);

}  // namespace serverkit::http
