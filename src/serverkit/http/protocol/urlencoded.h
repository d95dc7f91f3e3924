#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace serverkit::http {

using FormValues = std::vector<std::pair<std::string, std::string>>;

// Percent-decodes s; with plus_as_space a "+" becomes a space (query strings and
// form bodies). A malformed escape gives nullopt.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space);

// Splits "a=1&b=2" into decoded pairs in order. Pairs that fail to decode are
// skipped, and the first failure is reported in *error when given.
FormValues ParseQuery(std::string_view raw, std::string* error = nullptr);

// The first value of key, or nullptr.
const std::string* FirstValue(const FormValues& values, std::string_view key);

}  // namespace serverkit::http
