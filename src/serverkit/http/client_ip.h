#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "serverkit/error/error.h"
#include "serverkit/http/request.h"

namespace serverkit::http {

// An address range in prefix notation; IPv4 ranges are kept in IPv4-mapped IPv6 form
// so that one comparison serves both families.
struct IpRange {
  std::array<uint8_t, 16> addr{};
  unsigned prefix = 0;  // over the 128-bit form

  bool Contains(const std::array<uint8_t, 16>& ip) const;
};

// Parses an address, IPv4 or IPv6, into its 16-byte form; false when it is none.
bool ParseIp(std::string_view text, std::array<uint8_t, 16>& out);

// Parses one trusted-proxy entry: an address (a single-address range) or a range
// in prefix notation. Errors read "invalid IP address: x" / "invalid CIDR address: x".
[[nodiscard]] Result<IpRange> ParseTrustedProxy(std::string_view entry);

// Works out the client address of a request. Every peer counts as a trusted proxy
// unless a list is given; for a trusted peer the address comes from the right-most
// entry of "X-Forwarded-For" (then "X-Real-IP") that is not itself trusted.
class ClientIpResolver {
 public:
  ClientIpResolver() = default;  // trusts every peer
  explicit ClientIpResolver(std::vector<IpRange> trusted)
      : trust_all_(false), trusted_(std::move(trusted)) {}

  std::string Resolve(const Request& req) const;
  bool TrustsAll() const { return trust_all_; }

 private:
  bool isTrusted(const std::array<uint8_t, 16>& ip) const;

  bool trust_all_ = true;
  std::vector<IpRange> trusted_;
};

}  // namespace serverkit::http
