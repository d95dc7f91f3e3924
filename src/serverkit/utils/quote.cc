/*
 * Turns arbitrary bytes into double-quoted text in two ways. Quote walks the input one UTF-8
 * sequence at a time: a non-ASCII sequence is validated, decoded and tested for printability, then
 * copied or escaped whole. QuoteControls looks at single bytes and decodes nothing, so it cannot
 * tell valid UTF-8 from invalid.
 */
#include "serverkit/utils/quote.h"

#include <cstdint>

#include <fmt/format.h>

#include "serverkit/json/writer.h"
#include "serverkit/utils/strings.h"

namespace serverkit::utils {

namespace {

// Whether a valid code point would print as itself; separators, format and control
// characters, private-use characters and noncharacters are escaped instead.
bool printable(uint32_t cp) {
  if (cp < 0xA0) return false;  // only reached for non-ASCII: the C1 controls
  if (cp == 0xA0 || cp == 0xAD || cp == 0x1680 || cp == 0x180E || cp == 0x202F || cp == 0x205F ||
      cp == 0x3000 || cp == 0xFEFF) {
    return false;
  }
  // The mask catches the last two code points of every plane: 0x1FFFE and 0x1FFFF both give
  // 0xFFFE.
  if ((cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
      (cp >= 0x2060 && cp <= 0x206F) || (cp >= 0xE000 && cp <= 0xF8FF) ||
      (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp >= 0xFFF9 && cp <= 0xFFFB) || cp >= 0xF0000 ||
      (cp & 0xFFFE) == 0xFFFE) {
    return false;
  }
  return true;
}

// Expects one whole, already validated sequence of two to four bytes, since its length alone picks
// the form and nothing is checked. C3 A9 gives (3 << 6) | 0x29, which is 0xE9.
uint32_t decodeUtf8(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i])); };
  switch (s.size()) {
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = json::ValidUtf8Prefix(s.substr(i));
      // Only this one byte is escaped, so the next gets its own chance: FF 61 becomes \xff
      // followed by a plain a.
      if (n == 0) {
        out += fmt::format("\\x{:02x}", c);
        ++i;
        continue;
      }
      const uint32_t cp = decodeUtf8(s.substr(i, n));
      if (printable(cp)) {
        out.append(s.substr(i, n));
      } else if (cp < 0x10000) {
        // Four digits hold code points below 0x10000; larger ones need the eight-digit form, as
        // 0xF0000 becomes \U000f0000.
        out += fmt::format("\\u{:04x}", cp);
      } else {
        out += fmt::format("\\U{:08x}", cp);
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

std::string QuoteControls(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for control
    // characters below.
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (b < 0x20 || b == 0x7f) {
      out.append("\\x");
      AppendHexByte(out, b);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace serverkit::utils
