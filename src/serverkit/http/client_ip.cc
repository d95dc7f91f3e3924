/*
 * Turns address text and proxy ranges into one 16-byte form and uses it to decide which address a
 * request came from. ParseTrustedProxy builds ranges with ParseIp, IpRange::Contains tests an
 * address against one, and Resolve asks isTrusted first about the peer and then about forwarded
 * entries. Headers are read only once the peer itself has proved trusted.
 */
#include "serverkit/http/client_ip.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "serverkit/http/request.h"
#include "serverkit/utils/strings.h"

namespace serverkit::http {

bool ParseIp(std::string_view text, std::array<uint8_t, 16>& out) {
  if (text.empty() || text.size() > 64) return false;
  char buf[65];
  // inet_pton needs a terminated string, which a view does not promise; the 64-byte limit leaves
  // room for the terminator.
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  in_addr v4{};
  if (::inet_pton(AF_INET, buf, &v4) == 1) {
    out.fill(0);
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return true;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, buf, &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return true;
  }
  return false;
}

bool IpRange::Contains(const std::array<uint8_t, 16>& ip) const {
  unsigned bits = prefix;
  for (size_t i = 0; i < 16 && bits > 0; ++i) {
    const unsigned take = bits >= 8 ? 8 : bits;
    // For prefix 100, twelve bytes are compared whole, then take is 4 and the mask 0xF0; prefix 0
    // compares nothing and matches every address.
    const auto mask = static_cast<uint8_t>(0xFF << (8 - take));
    if ((ip[i] & mask) != (addr[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

Result<IpRange> ParseTrustedProxy(std::string_view entry) {
  IpRange range;
  const auto slash = entry.find('/');
  if (slash == std::string_view::npos) {
    if (!ParseIp(entry, range.addr)) {
      return Fail("invalid IP address: " + std::string(entry));
    }
    range.prefix = 128;
    return range;
  }
  const std::string_view ip = entry.substr(0, slash);
  const std::string_view bits = entry.substr(slash + 1);
  unsigned n = 0;
  const auto [ptr, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
  const bool v4 = ip.find(':') == std::string_view::npos;
  if (!ParseIp(ip, range.addr) || ec != std::errc() || ptr != bits.data() + bits.size() ||
      bits.empty() || n > (v4 ? 32u : 128u)) {
    return Fail("invalid CIDR address: " + std::string(entry));
  }
  range.prefix = v4 ? n + 96 : n;
  return range;
}

bool ClientIpResolver::isTrusted(const std::array<uint8_t, 16>& ip) const {
  if (trust_all_) return true;
  for (const auto& r : trusted_) {
    if (r.Contains(ip)) return true;
  }
  return false;
}

std::string ClientIpResolver::Resolve(const Request& req) const {
  std::array<uint8_t, 16> peer{};
  if (!ParseIp(req.remote_ip, peer) || !isTrusted(peer)) return req.remote_ip;
  for (std::string_view name : {"X-Forwarded-For", "X-Real-IP"}) {
    std::string_view value = req.headers.Get(name);
    if (value.empty()) continue;
    // From the right: the first address that is not a trusted proxy is the client;
    // when all are trusted, the left-most is. An entry that is no address ends the
    // search for this header.
    bool valid = true;
    while (!value.empty()) {
      const auto comma = value.rfind(',');
      const std::string_view item =
          utils::TrimBlanks(comma == std::string_view::npos ? value : value.substr(comma + 1));
      std::array<uint8_t, 16> ip{};
      if (!ParseIp(item, ip)) {
        valid = false;
        break;
      }
      if (comma == std::string_view::npos || !isTrusted(ip)) return std::string(item);
      value = value.substr(0, comma);
    }
    if (!valid) continue;
  }
  return req.remote_ip;
}

}  // namespace serverkit::http
