#pragma once

#include <string>
#include <string_view>

namespace serverkit::utils {

// s as a double-quoted string with backslash escapes: \" \\ \a \b \f \n \r \t \v,
// other ASCII control characters, DEL and bytes that are not UTF-8 as \xNN; the rest
// of UTF-8 as it is.
std::string Quote(std::string_view s);

}  // namespace serverkit::utils
