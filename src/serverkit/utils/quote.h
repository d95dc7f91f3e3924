#pragma once

#include <string>
#include <string_view>

namespace serverkit::utils {

// s as a double-quoted string with backslash escapes, as error texts and logs quote
// outside input: \" \\ \a \b \f \n \r \t \v; other control characters, DEL and bytes
// that are not UTF-8 as \xNN; separators, format and private-use characters and
// noncharacters as \uNNNN or \UNNNNNNNN; other UTF-8 as it is.
std::string Quote(std::string_view s);

}  // namespace serverkit::utils
