/*
 * Decodes URL-encoded text and splits query strings into name and value pairs. ParseQuery cuts the
 * raw text at the separators first and then passes each half to PercentDecode, so an encoded "&"
 * or "=" stays data. FirstValue searches the resulting list in order.
 */
#include "serverkit/http/protocol/urlencoded.h"

#include "serverkit/utils/strings.h"

namespace serverkit::http {

std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must exist: in "a%2" i is 1 and 1 + 2 reaches the size 3, so it is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = utils::HexDigitValue(s[i + 1]);
      const int lo = utils::HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Steps over the digits, so a decoded "%" is not read again as an escape.
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

FormValues ParseQuery(std::string_view raw, std::string* error) {
  FormValues values;
  while (!raw.empty()) {
    const auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string_view k = pair.substr(0, eq);
    const std::string_view v =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto dk = PercentDecode(k, true);
    auto dv = PercentDecode(v, true);
    if (!dk || !dv) {
      // Writing only into an empty string keeps the first message, including one the caller
      // already had there.
      if (error != nullptr && error->empty()) {
        *error = "invalid URL escape in \"" + std::string(pair) + "\"";
      }
      continue;
    }
    values.emplace_back(std::move(*dk), std::move(*dv));
  }
  return values;
}

// The pointer refers into values and is good only while that vector stays unchanged.
const std::string* FirstValue(const FormValues& values, std::string_view key) {
  for (const auto& [k, v] : values) {
    if (k == key) return &v;
  }
  return nullptr;
}

}  // namespace serverkit::http
