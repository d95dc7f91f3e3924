#include "serverkit/http/client_ip.h"

#include <gtest/gtest.h>

namespace serverkit::http {
namespace {

Request from(std::string peer, std::string xff, std::string real_ip = "") {
  Request r;
  r.remote_ip = std::move(peer);
  if (!xff.empty()) r.headers.Add("X-Forwarded-For", std::move(xff));
  if (!real_ip.empty()) r.headers.Add("X-Real-IP", std::move(real_ip));
  return r;
}

TEST(ClientIp, EveryPeerTrustedByDefault) {
  ClientIpResolver all;
  EXPECT_EQ(all.Resolve(from("127.0.0.1", "")), "127.0.0.1");
  // All entries trusted: the left-most is the client.
  EXPECT_EQ(all.Resolve(from("127.0.0.1", "203.0.113.9, 10.0.0.2")), "203.0.113.9");
  EXPECT_EQ(all.Resolve(from("127.0.0.1", "", "198.51.100.4")), "198.51.100.4");
  // A header that is not a list of addresses is passed over.
  EXPECT_EQ(all.Resolve(from("127.0.0.1", "nonsense", "198.51.100.4")), "198.51.100.4");
}

TEST(ClientIp, OnlyListedProxiesAreTrusted) {
  std::vector<IpRange> ranges;
  for (const char* e : {"10.0.0.0/8", "::1"}) ranges.push_back(*ParseTrustedProxy(e));
  ClientIpResolver some(ranges);
  // Untrusted peer: its own address, whatever it forwards.
  EXPECT_EQ(some.Resolve(from("192.0.2.1", "203.0.113.9")), "192.0.2.1");
  // Trusted peer: the right-most address that is not a trusted proxy.
  EXPECT_EQ(some.Resolve(from("10.1.2.3", "203.0.113.9, 198.51.100.7, 10.0.0.5")), "198.51.100.7");
  EXPECT_EQ(some.Resolve(from("::1", "2001:db8::1")), "2001:db8::1");
}

TEST(ClientIp, ParseTrustedProxy) {
  auto single = ParseTrustedProxy("10.0.0.1");
  ASSERT_TRUE(single);
  std::array<uint8_t, 16> ip{};
  ASSERT_TRUE(ParseIp("10.0.0.1", ip));
  EXPECT_TRUE(single->Contains(ip));
  ASSERT_TRUE(ParseIp("10.0.0.2", ip));
  EXPECT_FALSE(single->Contains(ip));
  for (const char* bad : {"", "10.0.0.256", "10.0.0.0/", "10.0.0.0/x", "fe80::/129", "/8"}) {
    EXPECT_FALSE(ParseTrustedProxy(bad)) << bad;
  }
}

}  // namespace
}  // namespace serverkit::http
