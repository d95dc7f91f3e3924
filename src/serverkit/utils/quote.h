#pragma once

#include <string>
#include <string_view>

namespace serverkit::utils {

// s as a double-quoted string with backslash escapes, as error texts and logs quote
// outside input: \" \\ \a \b \f \n \r \t \v; other control characters, DEL and bytes
// that are not UTF-8 as \xNN; separators, format and private-use characters and
// noncharacters as \uNNNN or \UNNNNNNNN; other UTF-8 as it is.
std::string Quote(std::string_view s);

// s as a double-quoted string with only what could end the quotes or cut the line
// escaped: \" \\, and control characters and DEL as \xNN (a line feed is \x0a, not
// \n); every other byte, UTF-8 or not, as it is. For texts that clients have always
// seen quoted this way, which Quote would change.
std::string QuoteControls(std::string_view s);

}  // namespace serverkit::utils
