#pragma once

#include <string>
#include <string_view>

// ASCII text rules that protocol names, header fields, record keys and file names
// follow: never the locale's, and one definition each.
namespace serverkit::utils {

constexpr bool IsAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool IsAsciiAlpha(char c) { return IsAsciiUpper(c) || (c >= 'a' && c <= 'z'); }
constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAsciiAlnum(char c) { return IsAsciiAlpha(c) || IsAsciiDigit(c); }

// ASCII letters in lower case; every other byte as it is.
constexpr char AsciiLower(char c) { return IsAsciiUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// s with its ASCII letters in lower case.
inline std::string AsciiLowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// Whether a and b are equal once ASCII letters are compared without regard to case.
constexpr bool EqualsFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Whether s begins with prefix, ASCII letters compared without regard to case.
constexpr bool StartsWithFoldAscii(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsFoldAscii(s.substr(0, prefix.size()), prefix);
}

// Space or horizontal tab: HTTP's optional whitespace.
constexpr bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// s without the spaces and tabs around it.
constexpr std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The value of a hexadecimal digit in either case, or -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (IsAsciiDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the byte b as two hexadecimal digits: lower case, as escapes in JSON and
// script text are written, or upper case, as percent-encoding is.
inline void AppendHexByte(std::string& out, unsigned char b) {
  constexpr char kDigits[] = "0123456789abcdef";
  out.push_back(kDigits[b >> 4]);
  out.push_back(kDigits[b & 0xF]);
}
inline void AppendHexByteUpper(std::string& out, unsigned char b) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  out.push_back(kDigits[b >> 4]);
  out.push_back(kDigits[b & 0xF]);
}

}  // namespace serverkit::utils
