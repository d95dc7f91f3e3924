#pragma once

#include <string>
#include <string_view>

#include "serverkit/error/error.h"

namespace serverkit::auth {

// The URL-safe base64 alphabet of token segments, without padding. Decoding refuses
// any other character, and a length no encoding has.
std::string Base64UrlEncode(std::string_view data);
[[nodiscard]] Result<std::string> Base64UrlDecode(std::string_view text);

}  // namespace serverkit::auth
