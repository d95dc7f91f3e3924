/*
 * Parses the name=value parameters of a header value in one left-to-right pass, where i marks the
 * next unread character. The first malformed parameter rejects the whole text, while stray
 * semicolons and blanks are skipped.
 */
#include "serverkit/http/protocol/header_params.h"

#include <algorithm>

#include "serverkit/utils/strings.h"

namespace serverkit::http {

namespace {

bool isTSpecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

}  // namespace

bool IsHeaderToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && !isTSpecial(c);
  });
}

std::optional<HeaderParams> ParseHeaderParams(std::string_view s) {
  HeaderParams out;
  size_t i = 0;
  while (true) {
    while (i < s.size() && (utils::IsBlank(s[i]) || s[i] == ';')) ++i;
    if (i == s.size()) return out;
    const size_t eq = s.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view name = utils::TrimBlanks(s.substr(i, eq - i));
    if (!IsHeaderToken(name)) return std::nullopt;
    i = eq + 1;
    while (i < s.size() && utils::IsBlank(s[i])) ++i;
    std::string value;
    if (i < s.size() && s[i] == '"') {
      bool closed = false;
      for (++i; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"') {
          closed = true;
          ++i;
          break;
        }
        if (c == '\\' && i + 1 < s.size() && isTSpecial(s[i + 1])) ++i;
        value.push_back(s[i]);
      }
      if (!closed) return std::nullopt;
      while (i < s.size() && utils::IsBlank(s[i])) ++i;
      // Only blanks may stand between the closing quote and the next ";", so "a"b is rejected.
      if (i < s.size() && s[i] != ';') return std::nullopt;
    } else {
      const size_t end = std::min(s.find(';', i), s.size());
      value = utils::TrimBlanks(s.substr(i, end - i));
      // An unquoted value must not be empty, though a quoted "" is accepted.
      if (value.empty()) return std::nullopt;
      i = end;
    }
    // Lower-casing here lets FindHeaderParam compare names exactly.
    out.emplace_back(utils::AsciiLowered(name), std::move(value));
  }
}

const std::string* FindHeaderParam(const HeaderParams& params, std::string_view name) {
  for (const auto& [k, v] : params) {
    if (k == name) return &v;
  }
  return nullptr;
}

}  // namespace serverkit::http
