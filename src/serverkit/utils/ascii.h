#pragma once

#include <string_view>

namespace serverkit::utils {

// ASCII letters in lower case; every other byte as it is. Protocol names, header
// fields and record keys compare this way, never by locale.
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether a and b are equal once ASCII letters are compared without regard to case.
constexpr bool EqualsFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace serverkit::utils
