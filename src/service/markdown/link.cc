#include "service/markdown/link.h"

#include <optional>
#include <string>
#include <utility>

#include <boost/url/parse.hpp>

#include "serverkit/utils/strings.h"

namespace marrow::service::markdown {
namespace {

constexpr auto kNone = std::string_view::npos;

using serverkit::utils::IsAsciiAlnum;
using serverkit::utils::IsAsciiAlpha;
using serverkit::utils::IsAsciiDigit;

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Length of a syntactically valid scheme at the start of `s` (the part before its
// ':'), or kNone when `s` does not start with one.
std::size_t schemeLength(std::string_view s) {
  if (s.empty() || !IsAsciiAlpha(s[0])) return kNone;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') return i;
    if (!IsAsciiAlnum(c) && c != '+' && c != '-' && c != '.') return kNone;
  }
  return kNone;
}

// [begin, end) of the authority (userinfo, host, port), when the address has one.
std::optional<std::pair<std::size_t, std::size_t>> authorityRange(std::string_view s) {
  std::size_t pos = schemeLength(s);
  pos = pos == kNone ? 0 : pos + 1;
  if (s.substr(pos, 2) != "//") return std::nullopt;
  pos += 2;
  std::size_t end = s.find_first_of("/?#", pos);
  if (end == kNone) end = s.size();
  return std::make_pair(pos, end);
}

// The parser takes "host:abc/" as a host with an empty port followed by a path, so a
// port that is not a number is refused here.
std::optional<std::string> portFault(std::string_view authority) {
  std::size_t at = authority.rfind('@');
  std::string_view host_port = at == kNone ? authority : authority.substr(at + 1);
  std::size_t colon;
  if (!host_port.empty() && host_port[0] == '[') {
    std::size_t close = host_port.find(']');
    if (close == kNone) return std::nullopt;  // left to the parser
    if (close + 1 == host_port.size()) return std::nullopt;
    if (host_port[close + 1] != ':') return "unexpected text after IP literal host";
    colon = close + 1;
  } else {
    colon = host_port.find(':');
    if (colon == kNone) return std::nullopt;
  }
  std::string_view port = host_port.substr(colon + 1);
  for (char c : port) {
    if (!IsAsciiDigit(c)) return "invalid port \"" + std::string(port) + "\"";
  }
  return std::nullopt;
}

// Characters that are never valid unencoded anywhere in an address. Control
// characters are left out on purpose: an address holding one stays malformed.
bool neverAllowed(unsigned char c) {
  return c >= 0x80 || std::string_view(" \"<>\\^`{|}").find(static_cast<char>(c)) != kNone;
}

std::string encodeLoose(std::string_view s,
                        const std::optional<std::pair<std::size_t, std::size_t>>& authority) {
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  bool in_fragment = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    bool in_authority = authority && i >= authority->first && i < authority->second;
    bool encode = neverAllowed(c);
    if (c == '#') {
      encode = in_fragment;
      in_fragment = true;
    } else if (c == '[' || c == ']') {
      encode = !in_authority;
    }
    if (encode) {
      out += '%';
      serverkit::utils::AppendHexByteUpper(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The parser reports only that it failed; say what is wrong in words a document's
// author can act on.
std::string describeFault(std::string_view s) {
  for (char c : s) {
    if (isControl(static_cast<unsigned char>(c))) return "control character in address";
  }
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 < s.size() && serverkit::utils::HexDigitValue(s[i + 1]) >= 0 &&
        serverkit::utils::HexDigitValue(s[i + 2]) >= 0) {
      continue;
    }
    return "invalid percent-escape \"" + std::string(s.substr(i, 3)) + "\"";
  }
  if (schemeLength(s) == kNone) {
    std::size_t colon = s.find(':');
    if (colon != kNone && colon < s.find_first_of("/?#")) {
      return "colon in the first path segment of a relative address";
    }
  }
  if (auto authority = authorityRange(s);
      authority &&
      s.substr(authority->first, authority->second - authority->first).find('[') != kNone) {
    return "malformed IP literal host";
  }
  return "malformed address";
}

}  // namespace

serverkit::Result<boost::urls::url> ParseLink(std::string_view destination) {
  auto authority = authorityRange(destination);
  if (authority) {
    if (auto fault =
            portFault(destination.substr(authority->first, authority->second - authority->first))) {
      return serverkit::Fail(std::move(*fault));
    }
  }
  std::string encoded = encodeLoose(destination, authority);
  auto parsed = boost::urls::parse_uri_reference(encoded);
  if (!parsed) return serverkit::Fail(describeFault(destination));
  return boost::urls::url(*parsed);
}

}  // namespace marrow::service::markdown
