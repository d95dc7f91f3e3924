#pragma once

#include <string_view>

namespace marrow::utils {

// Whether phone is a mainland mobile number by the system's pattern: a known
// three-digit prefix and eight ASCII digits, the whole text and nothing else (no
// trimming, no country prefix, no trailing line feed).
bool VerifyMobileFormat(std::string_view phone);

}  // namespace marrow::utils
